/*
 * Lays the files of a new archive out in one buffer. Plan reserves a 4-byte tag plus the file's
 * size at a running offset. Allocate takes the buffer once, threads write through Place and record
 * their counts with SetFilled, and Finish packs the kept files down in order.
 */
#include "bobbuilder.h"
#include "bobdata.h"
#include "resources.h"

#include <cstring>

bool BobBuilder::Plan(qint64 size)
{
    if (size < 0 || quint64(planned) + TagSize + quint64(size) > BobData::MaxSize)
        return false;
    start.push_back(planned);
    filled.push_back(-1);
    planned += TagSize + size;
    return true;
}

qint64 BobBuilder::Room(qsizetype file) const
{
    const size_t i = size_t(file);
    // The last file's room ends at the planned total: starts 0 and 14 with 20 planned give rooms
    // 10 and 2.
    const qint64 end = i + 1 < start.size() ? start[i + 1] : planned;
    return end - start[i] - TagSize;
}

bool BobBuilder::Allocate(QString *reason)
{
    if (!Resources::AllocateImage(planned, &image, reason))
        return false;
    // Taken once here: threads then write through the pointer, never through
    // the array, whose data() would check for sharing on every call.
    base = image.data();
    return true;
}

char *BobBuilder::Place(qsizetype file)
{
    char *tag = base + start[size_t(file)];
    std::memcpy(tag, "FILE", TagSize);
    return tag + TagSize;
}

QByteArray BobBuilder::Finish()
{
    qint64 end = 0;
    for (size_t i = 0; i < start.size(); ++i) {
        if (filled[i] < 0)
            continue;
        if (start[i] != end) {
            // Files only move down and source and target may overlap, so memmove is needed.
            std::memmove(base + end, base + start[i], size_t(TagSize + filled[i]));
            start[i] = end;
        }
        end += TagSize + filled[i];
    }
    if (end != planned)
        image.resize(end);
    base = nullptr;
    return std::move(image);
}
