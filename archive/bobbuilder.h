#ifndef QUARN_BOBBUILDER_H
#define QUARN_BOBBUILDER_H

#include <QByteArray>
#include <QString>

#include <vector>

// The data image of a new archive: each file's contents behind the 4-byte tag
// "FILE", in the order the files were added, and each file's Offset just past
// its tag. The room is planned first and allocated once; the files may then be
// filled in any order, from several threads, each thread its own files.
class BobBuilder
{
public:
    static constexpr qint64 TagSize = 4;

    // Plans room for the next file. False, with nothing planned, when the
    // image would pass BobData::MaxSize.
    bool Plan(qint64 size);
    qsizetype Count() const { return qsizetype(start.size()); }
    qint64 PlannedSize() const { return planned; }
    qint64 Room(qsizetype file) const;

    // The image at its planned size, once. False, with *reason, when it does
    // not fit in memory.
    bool Allocate(QString *reason);
    // Where the file's contents go; its tag is written in front of them.
    char *Place(qsizetype file);
    // How many bytes the file got, at most its room. A file never filled
    // (not opened) owns no bytes and no tag.
    void SetFilled(qsizetype file, qint64 bytes) { filled[size_t(file)] = bytes; }

    // Closes the gaps that files with fewer bytes than planned left, so every
    // file lies where appending the files in order would have put it, and
    // hands over the image.
    QByteArray Finish();
    // After Finish: whether the file is in the image, and where.
    bool Kept(qsizetype file) const { return filled[size_t(file)] >= 0; }
    quint32 Offset(qsizetype file) const { return quint32(start[size_t(file)] + TagSize); }
    quint32 Size(qsizetype file) const { return quint32(filled[size_t(file)]); }

private:
    std::vector<qint64> start;  // each file's tag
    std::vector<qint64> filled; // -1 until filled
    qint64 planned = 0;
    QByteArray image;
    char *base = nullptr;
};

#endif
