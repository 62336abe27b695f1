#include "quarnexplorer.h"
#include "trace.h"

namespace {

// Names come from the archive, so each must stay one component inside the
// directory being written: nothing may climb out of the chosen directory.
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return false;
#ifdef Q_OS_WIN
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return false;
#endif
    return true;
}

} // namespace

void QuarnExplorer::Extract()
{
    if (!FileOpen)
        return;
    const QString path = AskPath("Export Directory", QFileDialog::Directory, std::nullopt, QString());
    if (path.isEmpty())
        return;
    ExtractNode(path, &Tree.Root);
}

void QuarnExplorer::ExtractNode(const QString &path, const BodNode *node)
{
    for (const BodNode &child : node->ChildNodes) {
        const bool plain = isPlainName(child.Name);
        if (child.Type == BODTYPE_DIRY) {
            // mkdir fails on an existing name, so nothing already there is
            // entered. It gets the joined path: QDir would take a name with a
            // leading ":" for a resource path and make it elsewhere.
            const QString target = path + QLatin1Char('/') + child.Name;
            if (!plain || !QDir().mkdir(target)) {
                Trace() << "ERROR: Could not make directory" << child.Name;
                continue;
            }
            ExtractNode(target, &child);
        } else if (!plain) {
            Trace() << "ERROR: Could not write file" << child.Name;
        } else {
            Data.SaveRange(path + QLatin1Char('/') + child.Name, child.Offset, child.Size);
        }
    }
}
