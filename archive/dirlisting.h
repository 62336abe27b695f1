#ifndef QUARN_DIRLISTING_H
#define QUARN_DIRLISTING_H

#include <QByteArray>
#include <QString>
#include <QVector>

// A directory's listing as import takes it: directories and regular files,
// hidden ones too; links, devices, FIFOs, sockets, "." and ".." left out.

// One listed child; raw is its name as the disk spells it.
struct ListedChild
{
    QByteArray raw;
    QString name;
    bool isDir = false;
    qint64 size = -1; // known when the listing had to look it up
};
// One thing a directory's listing left out, with why.
struct SkippedEntry
{
    QString name;
    QString reason;
};
// A directory's children, directories first, then files, each group by
// name as QString::compare orders them; or why it could not be entered
// or listed.
struct DirListing
{
    bool ok = false;
    QVector<ListedChild> children;
    QVector<SkippedEntry> skipped;
    QString failure;
    int error = 0; // the system's error number behind failure, if any
};

// Enters and lists the directory open as fd. Names that are not UTF-8 are
// taken as Latin-1. Safe on any thread.
DirListing ListDirectory(int fd);

#endif
