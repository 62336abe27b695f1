#include "quarnexplorer.h"
#include "trace.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Room for "FILE" and the contents at the end of the image, grown by
// doubling so that 100,000 appends do not copy the image 100,000 times.
bool growImage(QByteArray &data, qint64 needed)
{
    try {
        if (data.capacity() < needed) {
            const qint64 doubled = std::min<qint64>(std::max<qint64>(needed, 2 * data.capacity()), BobData::MaxSize);
            try {
                data.reserve(doubled);
            } catch (const std::bad_alloc &) {
                data.reserve(needed);
            }
        }
        data.resize(needed);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void reportImportError(const char *what, const QString &name, const QString &reason)
{
    Trace() << what << name << "', Reason: " << reason.toLocal8Bit().constData();
}

} // namespace

void QuarnExplorer::Import()
{
    const QString path = AskPath("Directory to Import", QFileDialog::Directory, std::nullopt, QString());
    if (path.isEmpty())
        return;
    CloseFile();
    Trace() << "\nImporting archive from dir " << path;
    ImportDir(path);
}

void QuarnExplorer::ImportDir(const QString &path)
{
    QDir dir(path);
    dir.setFilter(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Name | QDir::DirsFirst);
    Trace() << "Opening dir" << path;
    if (!dir.exists())
        return;
    Trace() << "The Dir Exists!";

    QVector<BodEntry> entries;
    QByteArray data;
    BodEntry top;
    top.Name = dir.dirName();
    top.Type = BODTYPE_DIRY;
    top.Offset = 1;
    entries.append(top);
    Trace() << "Importing children of" << dir.dirName();
    const int children = ImportChildren(dir, entries, data);
    // A stopped import leaves no archive rather than a damaged one.
    if (children < 0) {
        CloseFile();
        return;
    }
    entries[0].Size = quint32(children);
    Trace() << "Children Imported Successfully!!!";

    if (!Tree.BuildFromEntries(entries)) {
        CloseFile();
        return;
    }
    // Growing by doubling leaves spare room that the image need not keep.
    data.squeeze();
    Data.SetData(data);
    FileOpen = true;
    ClearView();
    BuildViewTree(&Tree.Root, Model.index(0, 0, QModelIndex()));
}

int QuarnExplorer::ImportChildren(const QDir &dir, QVector<BodEntry> &entries, QByteArray &data, int level)
{
    if (!dir.exists())
        return 0;
    Trace() << "Importing children of" << dir.dirName();
    // A directory that cannot be listed would otherwise come in empty without a word.
    if (!QFileInfo(dir.absolutePath()).isReadable())
        reportImportError("ERROR: Cannot Read directory '", dir.dirName(), QStringLiteral("Permission denied"));

    const qsizetype base = entries.size();
    const QFileInfoList listing = dir.entryInfoList();
    for (const QFileInfo &child : listing) {
        const bool isDir = child.isDir();
        Trace() << "Getting info for child" << child.fileName() << ", which is a" << (isDir ? "Directory" : "File")
                << "And is a" << (child.isSymLink() ? "SymLink" : "Non SymLink");
        BodEntry entry;
        entry.Name = child.fileName();
        entry.Type = isDir ? BODTYPE_DIRY : BODTYPE_FILE;
        entries.append(entry);
    }

    for (qsizetype i = 0; i < listing.size(); ++i) {
        const QFileInfo &child = listing[i];
        const QString name = child.fileName();
        if (child.isDir()) {
            Trace() << "Creating children for sub-dir" << name;
            if (level >= BodTree::MaxDepth) {
                reportImportError("ERROR: Cannot Import dir '", name,
                                  QStringLiteral("directories are nested deeper than %1 levels").arg(BodTree::MaxDepth));
                return -1;
            }
            // The copy keeps the filter and sorting. It is pointed at the
            // child's path rather than cd() into its name, which Qt would take
            // for a resource path when it begins with ":".
            QDir sub(dir);
            sub.setPath(child.filePath());
            entries[base + i].Offset = quint32(entries.size());
            // A directory that went away since the listing comes back with
            // no children, and stays in the archive empty.
            const int count = ImportChildren(sub, entries, data, level + 1);
            if (count < 0)
                return -1;
            entries[base + i].Size = quint32(count);
            continue;
        }

        Trace() << "Reading in file" << name;
        QFile file(child.filePath());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            // Only this file comes in empty; its later siblings are still read.
            reportImportError("ERROR: Cannot Open file '", name, file.errorString());
            continue;
        }
        const qint64 size = file.size();
        const qint64 start = data.size();
        if (quint64(start) + 4 + quint64(size) > BobData::MaxSize) {
            reportImportError("ERROR: Cannot Import file '", name,
                              QStringLiteral("the data image would pass %1 bytes").arg(BobData::MaxSize));
            return -1;
        }
        if (!growImage(data, start + 4 + size)) {
            reportImportError("ERROR: Cannot Import file '", name,
                              QStringLiteral("%1 bytes do not fit in memory").arg(start + 4 + size));
            return -1;
        }
        std::memcpy(data.data() + start, "FILE", 4);
        // Read straight into the image: the contents are copied once.
        qint64 got = file.read(data.data() + start + 4, size);
        if (got != size) {
            reportImportError("ERROR: Cannot Read file '", name,
                              QStringLiteral("read %1 of %2 bytes: %3").arg(got).arg(size).arg(file.errorString()));
            got = std::max<qint64>(got, 0);
            data.resize(start + 4 + got);
        }
        entries[base + i].Size = quint32(got);
        entries[base + i].Offset = quint32(start + 4);
    }
    Trace() << "Returning from recursive call";
    return int(listing.size());
}
