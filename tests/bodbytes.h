#ifndef QUARN_BODBYTES_H
#define QUARN_BODBYTES_H

// .bod bytes written by hand, for the tests, the stress test and the fuzzer's
// seeds. Kept apart from the archive library on purpose: it is the
// independent check of the reader and writer there, so it uses none of their
// code, and QtCore only, so the fuzz tools can use it too.

#include <QByteArray>
#include <QVector>
#include <QtEndian>

namespace BodBytes {

inline void appendLe32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}

inline QByteArray le32(quint32 value)
{
    QByteArray bytes;
    appendLe32(bytes, value);
    return bytes;
}

// One 16-byte record as it stands in a .bod table. A tag shorter than four
// bytes is padded with 0 bytes, so "\0\0\0\0" may be written as "".
struct Record
{
    QByteArray tag;
    quint32 size;
    quint32 offset;
    quint32 nameOffset;
};

struct Footer
{
    quint32 tableOffset;
    quint32 entryCount;
    quint32 namesOffset;
    quint32 namesSize;
};

inline QByteArray footerBytes(const Footer &f)
{
    return le32(f.tableOffset) + le32(f.entryCount) + le32(f.namesOffset) + le32(f.namesSize);
}

inline QByteArray recordBytes(const QVector<Record> &records)
{
    QByteArray out;
    // A million records must not cost a million reallocations.
    out.reserve(16 * records.size());
    for (const Record &r : records) {
        out += r.tag.leftJustified(4, '\0', true);
        appendLe32(out, r.size);
        appendLe32(out, r.offset);
        appendLe32(out, r.nameOffset);
    }
    return out;
}

// Names, records and the footer a writer would put after them.
inline QByteArray bod(const QByteArray &names, const QVector<Record> &records)
{
    const quint32 n = quint32(names.size());
    return names + recordBytes(records) + footerBytes({n, quint32(records.size()), 0, n});
}

// A record by the name it stores; packed() finds the name its place.
struct NamedRecord
{
    QByteArray tag;
    quint32 size;
    quint32 offset;
    QByteArray name; // written as is, "_data/" included where wanted
};

struct Packing
{
    // A name already in the names region is pointed at, not added again
    // (also when it is the end of a longer one); empty names are always added.
    bool shareNames = false;
    // Off: the last name runs to the end of the region without a 0 byte.
    bool terminateLast = true;
};

// The records in the order given, their names packed in the same order. The
// default packing is the writer's own.
inline QByteArray packed(const QVector<NamedRecord> &records, Packing packing = {})
{
    QByteArray names;
    QVector<Record> table;
    table.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        const NamedRecord &r = records[i];
        const qsizetype found = packing.shareNames && !r.name.isEmpty() ? names.indexOf(r.name + '\0') : -1;
        table.append({r.tag, r.size, r.offset, quint32(found >= 0 ? found : names.size())});
        if (found >= 0)
            continue;
        names += r.name;
        if (packing.terminateLast || i + 1 < records.size())
            names += '\0';
    }
    return bod(names, table);
}

// "_data/d" holding "d" holding ... levels directories in all, the deepest
// holding the records of bottom (none: it is empty).
inline QVector<NamedRecord> chain(int levels, const QVector<NamedRecord> &bottom = {})
{
    QVector<NamedRecord> records;
    records.reserve(levels + bottom.size());
    for (int i = 0; i < levels; ++i)
        records.append({"DIRY", i + 1 < levels ? 1u : quint32(bottom.size()), quint32(i + 1),
                        i == 0 ? QByteArray("_data/d") : QByteArray("d")});
    return records + bottom;
}

} // namespace BodBytes

#endif
