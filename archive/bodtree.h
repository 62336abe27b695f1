#ifndef QUARN_BODTREE_H
#define QUARN_BODTREE_H

#include "bodentry.h"
#include "bodnode.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <vector>

class SaveTarget;
class QTextStream;

class BodTree
{
public:
    // Every walk of the tree recurses once per directory level, so a list or
    // file that nests directories deeper than this is refused before any walk.
    // The top directory is level 1.
    static constexpr int MaxDepth = 1024;

    void Clear();
    // Refuses a list that is not well formed with one "ERROR: " line and
    // leaves the tree empty.
    bool BuildFromEntries(const QVector<BodEntry> &entries);
    void MakeDir(const QVector<BodEntry> &entries, int first, int count, BodNode *parent);
    static void Flatten(QVector<BodEntry> &entries, const BodNode *node);
    static void PrintTree(const BodNode *node, QTextStream &out);

    // Why the list cannot be built into a tree; empty when it is well formed.
    static QString CheckEntries(const QVector<BodEntry> &entries);

    bool Load(const QString &fileName);
    void Save(const QString &fileName) const;

    // The .bod layout in memory: the reader's steps after the file is read,
    // and the writer's bytes with the list it wrote (for the summary lines).
    // ToBytes gives nothing, and *reason when asked, for a tree whose names
    // need more than 32-bit offsets reach; *inexact, when asked, gets the
    // list index of every name the file cannot hold exactly.
    bool LoadFromBytes(const QByteArray &bytes, const QString &fileName);
    QByteArray ToBytes(QVector<BodEntry> *written, QString *reason = nullptr,
                       std::vector<qsizetype> *inexact = nullptr) const;

    // Opens and writes the file without putting it in place, so that a pair
    // can be committed together. False, after an "ERROR: " line, on failure.
    bool Stage(SaveTarget &file) const;

    BodNode Root;

private:
    // LoadFromBytes into a tree that is empty already.
    bool Parse(const QByteArray &bytes, const QString &fileName);
    // Builds the empty tree from a list that CheckEntries passes; otherwise
    // leaves it empty and returns why.
    QString Build(const QVector<BodEntry> &entries);
};

#endif
