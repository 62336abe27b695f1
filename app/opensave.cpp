#include "quarnexplorer.h"
#include "pairsave.h"

void QuarnExplorer::OpenFile()
{
    // Both dialogs are always shown, even when the first was cancelled.
    const QString bodName = AskPath(PathDialog::OpenBod);
    const QString bobName = AskPath(PathDialog::OpenBob);
    if (bodName.isEmpty() || bobName.isEmpty())
        return;
    OpenPair(bodName, bobName);
}

bool QuarnExplorer::OpenPair(const QString &bodName, const QString &bobName)
{
    // The .bob is only read once the .bod has loaded.
    if (Tree.Load(bodName) && Data.Load(bobName) && ShowArchive())
        return true;
    CloseFile();
    return false;
}

void QuarnExplorer::SaveFile()
{
    QString bodName = AskPath(PathDialog::SaveBod);
    QString bobName = AskPath(PathDialog::SaveBob);
    if (bodName.isEmpty() || bobName.isEmpty())
        return;
    if (!bodName.endsWith(".bod", Qt::CaseInsensitive))
        bodName.append(".bod");
    if (!bobName.endsWith(".bob", Qt::CaseInsensitive))
        bobName.append(".bob");

    SavePair(bodName, bobName);
}

bool QuarnExplorer::SavePair(const QString &bodName, const QString &bobName)
{
    return ::SavePair(Tree, Data, bodName, bobName);
}
