#include "quarnexplorer.h"
#include "pairsave.h"
#include "trace.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <new>

#include <sys/stat.h>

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
    // The .bob is only read once the .bod has loaded. Memory that runs out
    // where the loaders do not catch it themselves (one of their lines)
    // still ends only the command, with no archive.
    try {
        if (Tree.Load(bodName) && Data.Load(bobName) && ShowArchive())
            return true;
    } catch (const std::bad_alloc &) {
        TraceLastError("Cannot Open file", bodName, QStringLiteral("the archive does not fit in memory"));
    }
    CloseFile();
    return false;
}

namespace {

// Whether anything stands at the path, a link that leads nowhere too.
bool taken(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

void QuarnExplorer::SaveFile()
{
    const QString typedBod = AskPath(PathDialog::SaveBod);
    const QString typedBob = AskPath(PathDialog::SaveBob);
    if (typedBod.isEmpty() || typedBob.isEmpty())
        return;
    QString bodName = typedBod;
    QString bobName = typedBob;
    if (!bodName.endsWith(".bod", Qt::CaseInsensitive))
        bodName.append(".bod");
    if (!bobName.endsWith(".bob", Qt::CaseInsensitive))
        bobName.append(".bob");

    // The dialogs asked about the names as typed; a name completed here
    // was never asked about, so it is asked now, once for the pair.
    QStringList unasked;
    if (bodName != typedBod && taken(bodName))
        unasked << bodName;
    if (bobName != typedBob && taken(bobName))
        unasked << bobName;
    if (!unasked.isEmpty() && !ConfirmReplace(unasked))
        return;

    SavePair(bodName, bobName);
}

bool QuarnExplorer::ConfirmReplace(const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths)
        names << QFileInfo(path).fileName();
    const QString text = names.size() == 1
                             ? tr("%1 already exists.\nDo you want to replace it?").arg(names[0])
                             : tr("%1 and %2 already exist.\nDo you want to replace them?").arg(names[0], names[1]);
    QMessageBox box(QMessageBox::Warning, tr("Save File"), text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool QuarnExplorer::SavePair(const QString &bodName, const QString &bobName)
{
    // The pair save ends with its lines when memory runs out; should one of
    // those lines find none either, the command still ends here, and what
    // was made beside the targets goes with the save's own objects.
    try {
        return ::SavePair(Tree, Data, bodName, bobName);
    } catch (const std::bad_alloc &) {
        TraceLastError("Cannot Save file", bodName, QStringLiteral("it does not fit in memory"));
        return false;
    }
}
