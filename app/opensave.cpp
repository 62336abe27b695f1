#include "quarnexplorer.h"
#include "pairsave.h"

void QuarnExplorer::OpenFile()
{
    // Both dialogs are always shown, even when the first was cancelled.
    const QString bodName = AskPath("Open .bod File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, tr("*.bod"));
    const QString bobName = AskPath("Open .bob File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, tr("*.bob"));
    if (bodName.isEmpty() || bobName.isEmpty())
        return;
    OpenPair(bodName, bobName);
}

bool QuarnExplorer::OpenPair(const QString &bodName, const QString &bobName)
{
    // The .bob is only read once the .bod has loaded.
    if (Tree.Load(bodName) && Data.Load(bobName)) {
        FileOpen = true;
        ClearView();
        BuildViewTree(&Tree.Root, Model.index(0, 0, QModelIndex()));
        return true;
    }
    CloseFile();
    return false;
}

void QuarnExplorer::SaveFile()
{
    QString bodName = AskPath("Save .bod File", QFileDialog::AnyFile, QFileDialog::AcceptSave, tr("*.bod"));
    QString bobName = AskPath("Save .bob File", QFileDialog::AnyFile, QFileDialog::AcceptSave, tr("*.bob"));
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
