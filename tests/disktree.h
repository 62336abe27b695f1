#ifndef QUARN_DISKTREE_H
#define QUARN_DISKTREE_H

#include "diskfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

// Directory trees on disk written and listed in one notation, so a whole tree
// compares as one list: "dir/" is a directory, "path=bytes" a file (bytes
// percent-encoded, so "%00%FF" is binary), "path->target" a symbolic link,
// "path|" a FIFO or another file that is neither (never opened: it may block).
namespace DiskTree {

inline bool make(const QString &base, const QStringList &items)
{
    for (const QString &item : items) {
        const int arrow = item.indexOf(QLatin1String("->"));
        const int equals = item.indexOf(QLatin1Char('='));
        if (arrow > 0) {
            const QString link = base + QLatin1Char('/') + item.left(arrow);
            if (!QDir().mkpath(QFileInfo(link).path()) || !QFile::link(item.mid(arrow + 2), link))
                return false;
        } else if (equals < 0 && item.endsWith(QLatin1Char('|'))) {
            const QString fifo = base + QLatin1Char('/') + item.chopped(1);
            if (!QDir().mkpath(QFileInfo(fifo).path()) || ::mkfifo(QFile::encodeName(fifo).constData(), 0644) != 0)
                return false;
        } else if (equals > 0) {
            const QString path = base + QLatin1Char('/') + item.left(equals);
            if (!QDir().mkpath(QFileInfo(path).path())
                || !writeFile(path, QByteArray::fromPercentEncoding(item.mid(equals + 1).toLatin1())))
                return false;
        } else if (!QDir().mkpath(base + QLatin1Char('/') + item)) {
            return false;
        }
    }
    return true;
}

// Everything below base, sorted, links not followed.
inline QStringList list(const QString &base)
{
    QStringList found;
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir top(base);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = top.relativeFilePath(path);
        if (info.isSymLink()) {
            found << rel + QLatin1String("->") + info.symLinkTarget();
        } else if (info.isDir()) {
            found << rel + QLatin1Char('/');
        } else if (!info.isFile()) {
            found << rel + QLatin1Char('|');
        } else {
            QByteArray bytes = readFile(path);
            if (bytes.isNull())
                bytes = "<unreadable>";
            found << rel + QLatin1Char('=') + QString::fromLatin1(bytes.toPercentEncoding());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

inline QStringList prefixed(const QString &prefix, const QStringList &items)
{
    QStringList out;
    for (const QString &item : items)
        out << prefix + item;
    return out;
}

} // namespace DiskTree

#endif
