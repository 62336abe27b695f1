// The .bod layout: the names, each ending in a 0 byte, then one record per
// entry, then the footer; all numbers 32-bit little-endian. A reader finds
// everything from the end of the file.
#include "bodtree.h"
#include "wholefile.h"
#include "trace.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// A record: the tag, Size, Offset, NameOffset.
constexpr qint64 RecordSize = 16;
// The footer: table offset, entry count, names offset, names size.
constexpr qint64 FooterSize = 16;
constexpr quint32 FileTag = 0x454C4946; // "FILE" read little-endian
// Stored in front of the top directory's name.
constexpr QLatin1String DataPrefix("_data/");
// The longest name a file system commonly takes.
constexpr qint64 LongestName = 255;

quint32 readLe32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}

void refuse(const QString &fileName, const QString &reason)
{
    TraceError("Invalid .bod file", fileName, reason);
}

// For each entry, the first entry in list order whose name starts at the same
// offset; empty when no two share one, as in every file the writer makes
// (its offsets rise). Offsets past the names region are left to the caller.
std::vector<int> firstUsers(const QVector<BodEntry> &entries, qint64 namesLength)
{
    const int count = int(entries.size());
    bool rising = true;
    for (int i = 1; i < count && rising; ++i)
        rising = entries[i].NameOffset > entries[i - 1].NameOffset;
    if (rising)
        return {};

    std::vector<int> first(static_cast<size_t>(count));
    if (namesLength < 2 * qint64(count)) {
        // A small region: a table by offset, at most 8 bytes per entry.
        std::vector<int> byOffset(size_t(namesLength) + 1, -1);
        for (int i = 0; i < count; ++i) {
            const quint32 offset = entries[i].NameOffset;
            if (offset > namesLength) {
                first[size_t(i)] = i;
                continue;
            }
            int &seen = byOffset[offset];
            if (seen < 0)
                seen = i;
            first[size_t(i)] = seen;
        }
        return first;
    }
    // A large one: sort (offset, index) pairs, 8 bytes per entry.
    std::vector<quint64> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        keys[size_t(i)] = quint64(entries[i].NameOffset) << 32 | quint32(i);
    std::sort(keys.begin(), keys.end());
    for (size_t k = 0; k < keys.size(); ++k) {
        const bool same = k > 0 && (keys[k] >> 32) == (keys[k - 1] >> 32);
        first[size_t(quint32(keys[k]))] = same ? first[size_t(quint32(keys[k - 1]))] : int(quint32(keys[k]));
    }
    return first;
}

// One line per name that the file cannot hold exactly: the entry's path in
// the archive, spelt exactly, and the name a reader will get instead. The
// file itself keeps the layout's rule; only the silence goes.
void traceInexactNames(const QVector<BodEntry> &entries, const QString &topName,
                       const std::vector<qsizetype> &inexact)
{
    // Parents from the written list, whose directories hold their true blocks.
    std::vector<qsizetype> parent(size_t(entries.size()), -1);
    for (qsizetype d = 0; d < entries.size(); ++d) {
        const BodEntry &dir = entries[d];
        if (dir.Type == BODTYPE_DIRY)
            for (qsizetype j = dir.Offset; j < qsizetype(dir.Offset) + qsizetype(dir.Size); ++j)
                parent[size_t(j)] = d;
    }
    for (const qsizetype i : inexact) {
        QStringList path;
        for (qsizetype at = i; at >= 0; at = parent[size_t(at)])
            path.prepend(TraceSpelling(at == 0 ? topName : entries[at].Name));
        // What a reader makes of the stored bytes.
        QString stored = entries[i].Name;
        const qsizetype zero = stored.indexOf(QChar(0));
        if (zero >= 0)
            stored.truncate(zero);
        stored = QString::fromLatin1(stored.toLatin1());
        if (i == 0 && stored.startsWith(DataPrefix, Qt::CaseSensitive))
            stored.remove(0, DataPrefix.size());
        QString why = QStringLiteral("stored as \"%1\"").arg(TraceSpelling(stored));
        if (zero >= 0)
            why += QStringLiteral(", a name ending at its first \\u0000");
        TraceError("Cannot Save name", path.join(QLatin1Char('/')), why);
    }
}

} // namespace

bool BodTree::Load(const QString &fileName)
{
    qint64 size = 0;
    DiskIO::Handle file = OpenToLoad(fileName, "Cannot open file", &size);
    if (!file.isValid())
        return false;
    // The old tree goes once the new file is open: a failed read leaves no
    // archive, and the old tree never takes memory beside the new one.
    Clear();
    QByteArray bytes;
    if (!ReadToLoad(std::move(file), size, fileName, bytes))
        return false;
    try {
        return Parse(bytes, fileName);
    } catch (const std::bad_alloc &) {
        Clear();
        TraceError("Cannot Read file", fileName, QStringLiteral("its tree does not fit in memory"));
        return false;
    }
}

bool BodTree::LoadFromBytes(const QByteArray &bytes, const QString &fileName)
{
    Clear();
    return Parse(bytes, fileName);
}

bool BodTree::Parse(const QByteArray &bytes, const QString &fileName)
{
    const qint64 size = bytes.size();
    if (size < FooterSize) {
        refuse(fileName, QStringLiteral("the file is %1 bytes long, shorter than its %2-byte footer")
                             .arg(size).arg(FooterSize));
        return false;
    }
    const char *footer = bytes.constData() + size - FooterSize;
    const quint32 tableOffset = readLe32(footer);
    const quint32 entryCount = readLe32(footer + 4);
    const quint32 namesOffset = readLe32(footer + 8);
    const quint32 namesSize = readLe32(footer + 12);
    Trace() << namesSize;
    Trace() << namesOffset;
    Trace() << entryCount;
    Trace() << tableOffset;
    Trace() << "\n";

    if (entryCount == 0) {
        refuse(fileName, QStringLiteral("its entry count is 0"));
        return false;
    }
    // The claim is checked against the bytes that are there before anything
    // of its size is allocated.
    const qint64 needed = FooterSize + RecordSize * qint64(entryCount);
    if (size < needed) {
        refuse(fileName, QStringLiteral("%1 entries need at least %2 bytes, the file has %3")
                             .arg(entryCount).arg(needed).arg(size));
        return false;
    }
    if (entryCount > quint32(std::numeric_limits<int>::max())) {
        refuse(fileName, QStringLiteral("%1 entries are more than a list can index").arg(entryCount));
        return false;
    }

    const int count = int(entryCount);
    const qint64 namesLength = size - needed;
    const char *names = bytes.constData();
    const char *table = names + namesLength;

    // Sized construction and reserve() of a QVector do not throw when memory
    // runs out: the first writes through a null list, the second leaves the
    // list without room. So the room is asked for and checked here.
    QVector<BodEntry> entries;
    entries.reserve(count);
    if (entries.capacity() < count)
        throw std::bad_alloc();
    entries.resize(count);
    // Traced from the last record to the first, stored by index in file order.
    for (int i = count - 1; i >= 0; --i) {
        const char *record = table + RecordSize * qint64(i);
        BodEntry &entry = entries[i];
        entry.NameOffset = readLe32(record + 12);
        entry.Offset = readLe32(record + 8);
        entry.Size = readLe32(record + 4);
        const quint32 tag = readLe32(record);
        entry.Type = tag == FileTag ? BODTYPE_FILE : BODTYPE_DIRY;
        Trace() << entry.NameOffset;
        Trace() << entry.Offset;
        Trace() << entry.Size;
        Trace() << tag;
        Trace() << "\n";
    }

    // Entries may share a name or point into one. A shared name is decoded
    // once and held once (QString shares it), so only distinct names count
    // against the budget: the names region plus a file system's longest name
    // per entry. Beyond that a file of names pointing into one long name would
    // take memory out of all proportion to its size, and is refused.
    const qint64 nameBudget = namesLength + LongestName * qint64(count);
    const std::vector<int> firstUser = firstUsers(entries, namesLength);
    qint64 decoded = 0;
    for (int i = 0; i < count; ++i) {
        BodEntry &entry = entries[i];
        if (entry.NameOffset > namesLength) {
            refuse(fileName, QStringLiteral("entry %1 has its name at %2, past the end of the %3-byte names region")
                                 .arg(i).arg(entry.NameOffset).arg(namesLength));
            return false;
        }
        const int first = firstUser.empty() ? i : firstUser[size_t(i)];
        if (first != i) {
            entry.Name = entries[first].Name;
        } else {
            const char *start = names + entry.NameOffset;
            const qint64 room = namesLength - entry.NameOffset;
            const void *zero = std::memchr(start, 0, size_t(room));
            const qint64 length = zero ? static_cast<const char *>(zero) - start : room;
            decoded += length;
            if (decoded > nameBudget) {
                refuse(fileName, QStringLiteral("the names of its entries add up to more than %1 characters")
                                     .arg(nameBudget));
                return false;
            }
            entry.Name = QString::fromLatin1(start, length);
        }
        Trace() << entry.Name;
    }

    if (Trace::Enabled()) {
        Trace() << "\n";
        for (const BodEntry &entry : std::as_const(entries))
            Trace() << entry.Name << ", " << (entry.Type == BODTYPE_FILE ? "BODTYPE_FILE" : "BODTYPE_DIRY");
        Trace() << "\n";
    }

    if (entries[0].Name.startsWith(DataPrefix, Qt::CaseSensitive))
        entries[0].Name.remove(0, DataPrefix.size());

    const QString problem = Build(entries);
    if (!problem.isEmpty()) {
        refuse(fileName, problem);
        return false;
    }
    return true;
}

QByteArray BodTree::ToBytes(QVector<BodEntry> *written, QString *reason, std::vector<qsizetype> *inexact) const
{
    QVector<BodEntry> entries;
    Flatten(entries, &Root);
    // A top name that already starts with the prefix is written as it is,
    // so a reader gets it without the prefix: not the name it was.
    const bool prefixed = !entries.isEmpty() && entries[0].Name.startsWith(DataPrefix, Qt::CaseSensitive);
    if (!entries.isEmpty() && !prefixed)
        entries[0].Name.prepend(DataPrefix);

    qint64 namesLength = 0;
    for (const BodEntry &entry : std::as_const(entries))
        namesLength += entry.Name.size() + 1;
    const qint64 total = namesLength + RecordSize * qint64(entries.size()) + FooterSize;

    QByteArray out(total, Qt::Uninitialized);
    char *names = out.data();
    char *table = names + namesLength;
    qint64 running = 0;
    const bool tracing = Trace::Enabled();
    for (BodEntry &entry : entries) {
        // One byte per UTF-16 unit, "?" above U+00FF: the Latin-1 rule. Such
        // a unit, or a U+0000 (where the reader ends the name), does not
        // come back as it was.
        char *p = names + running;
        bool exact = true;
        for (QChar c : std::as_const(entry.Name)) {
            const char16_t unit = c.unicode();
            exact = exact && unit != 0 && unit <= 0xFF;
            *p++ = unit > 0xFF ? '?' : char(unit);
        }
        *p = '\0';
        if ((!exact || (prefixed && &entry == entries.constData())) && inexact)
            inexact->push_back(&entry - entries.constData());
        entry.NameOffset = quint32(running);
        running += entry.Name.size() + 1;

        std::memcpy(table, entry.Type == BODTYPE_DIRY ? "DIRY" : "FILE", 4);
        qToLittleEndian<quint32>(entry.Size, table + 4);
        qToLittleEndian<quint32>(entry.Offset, table + 8);
        qToLittleEndian<quint32>(entry.NameOffset, table + 12);
        if (tracing) {
            Trace() << QByteArray(table + 4, 4);
            Trace() << QByteArray(table + 8, 4);
            Trace() << QByteArray(table + 12, 4);
            Trace() << "\n";
        }
        table += RecordSize;
    }
    // Offsets in the file are 32-bit, so larger names cannot be stored. The
    // refusal follows the records, which the trace shows as they are made.
    if (namesLength > qint64(std::numeric_limits<quint32>::max())) {
        if (reason)
            *reason = QStringLiteral("the directory needs %1 bytes, more than 32-bit offsets reach").arg(total);
        return QByteArray();
    }
    qToLittleEndian<quint32>(quint32(namesLength), table);
    qToLittleEndian<quint32>(quint32(entries.size()), table + 4);
    qToLittleEndian<quint32>(0, table + 8);
    qToLittleEndian<quint32>(quint32(namesLength), table + 12);

    if (written)
        *written = entries;
    return out;
}

bool BodTree::Stage(SaveTarget &file) const
{
    if (!file.Open())
        return false;
    QVector<BodEntry> entries;
    QString reason;
    std::vector<qsizetype> inexact;
    const bool tracing = Trace::Enabled();
    const QByteArray out = ToBytes(&entries, &reason, tracing ? &inexact : nullptr);
    if (out.isEmpty()) {
        file.Fail(reason);
        return false;
    }
    const bool ok = file.Write(out);
    if (tracing) {
        for (const BodEntry &entry : std::as_const(entries))
            Trace() << entry.Name << entry.Type << entry.Size << entry.Offset << entry.NameOffset;
        if (ok && !inexact.empty())
            traceInexactNames(entries, Root.ChildNodes.isEmpty() ? QString() : Root.ChildNodes[0].Name, inexact);
    }
    return ok;
}

void BodTree::Save(const QString &fileName) const
{
    SaveTarget file(fileName);
    if (Stage(file))
        file.Commit();
}
