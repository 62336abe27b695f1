#include "quarnexplorer.h"
#include "resources.h"
#include "trace.h"

#include <QStandardItem>

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace {

// A directory of the view, with where its own row stands: row `row` of the
// level of directory `parent` in the list.
struct Dir
{
    const BodNode *node;
    size_t parent;
    qsizetype row;
};

// Every directory below node, node first, in the order the view lists them.
void collectDirs(const BodNode *node, size_t parent, qsizetype row, std::vector<Dir> &dirs)
{
    const size_t self = dirs.size();
    dirs.push_back({node, parent, row});
    for (qsizetype i = 0; i < node->ChildNodes.size(); ++i)
        if (node->ChildNodes[i].Type == BODTYPE_DIRY)
            collectDirs(&node->ChildNodes[i], self, i, dirs);
}

// What one row costs while the view is built (its item, its data, its place
// in its parent's list and in the lists that hand it over), measured at
// about 270 bytes on a million rows, with some spare.
constexpr qint64 BytesPerRow = 320;
// What the model's own insertion may ask for per row (the walk that hands
// the model down keeps a stack of rows), and a floor for the view's part.
constexpr qint64 InsertBytesPerRow = 16;
constexpr qint64 InsertSpare = qint64(4) << 20;
// What each further thread may take: its stack and the reserve of its own
// malloc arena.
constexpr qint64 BytesPerThread = qint64(72) << 20;

// Whether bytes of memory can be had now: mapped and given back at once, so
// nothing is touched and the test costs no resident memory.
bool roomFor(qint64 bytes)
{
    void *p = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    ::munmap(p, size_t(bytes));
    return true;
}

using Level = std::vector<std::unique_ptr<QStandardItem>>;

// The rows of every level, owned here until their parent row takes them. A
// level that was taken is let go of, not freed: its parent frees it.
struct Levels
{
    explicit Levels(size_t count) : rows(count), taken(count, false) {}
    ~Levels()
    {
        for (size_t d = 0; d < rows.size(); ++d)
            if (taken[d])
                for (auto &row : rows[d])
                    (void)row.release();
    }
    Levels(const Levels &) = delete;
    Levels &operator=(const Levels &) = delete;

    std::vector<Level> rows;
    std::vector<bool> taken;
};

} // namespace

bool QuarnExplorer::BuildViewTree(const BodNode *node, const QModelIndex &parent)
{
    const QString name = node->Name.isNull() && node->ChildNodes.size() == 1 ? node->ChildNodes[0].Name
                                                                              : node->Name;
    qint64 total = 0;
    try {
        std::vector<Dir> dirs;
        collectDirs(node, 0, 0, dirs);
        for (const Dir &dir : dirs)
            total += dir.node->ChildNodes.size();
        for (const Dir &dir : dirs)
            Trace() << "BuildViewTree(): " << dir.node->Name << "has" << int(dir.node->ChildNodes.size())
                    << "children";
        // Qt does not come back from a failed allocation in a row, so the
        // memory is looked for before the first row is made. Where there is
        // room for the rows but not for the threads, one thread makes them.
        const qint64 needed = total * BytesPerRow + InsertSpare;
        int threads = Resources::DefaultThreads();
        if (threads > 1 && !roomFor(needed + (threads - 1) * BytesPerThread))
            threads = 1;
        if (threads == 1 && !roomFor(needed)) {
            TraceError("Cannot Show archive", name,
                       QStringLiteral("its %1 rows need about %2 MiB, more memory than can be had")
                           .arg(total).arg(needed >> 20));
            return false;
        }

        // The rows are made aside, out of the model: there they are plain
        // objects that send no signals, so each directory's rows can be made
        // on a thread of their own, and the whole build reaches the model at
        // once. Until a row is taken by its parent, it is owned here, so a
        // build that runs short of memory frees all it made.
        Levels levels(dirs.size());
        std::vector<Level> &rows = levels.rows;
        const QStandardItem *prototype = Model.itemPrototype();
        Resources::ParallelFor(qsizetype(dirs.size()), [&](qsizetype d) {
            const QVector<BodNode> &children = dirs[size_t(d)].node->ChildNodes;
            Level &level = rows[size_t(d)];
            level.reserve(size_t(children.size()));
            for (const BodNode &child : children) {
                level.emplace_back(prototype->clone());
                level.back()->setData(child.Name, Qt::EditRole);
            }
        }, threads);
        // Each level hangs under its directory's row in one insertion, which
        // also gives the level its one column. Done here, not on the threads:
        // an insertion writes the parent and model fields of the rows it
        // takes. The list is made before the insertion, which takes all of
        // it or none.
        for (size_t d = 1; d < dirs.size(); ++d) {
            Level &level = rows[d];
            if (level.empty())
                continue;
            QList<QStandardItem *> taken;
            taken.reserve(qsizetype(level.size()));
            for (const auto &row : level)
                taken.append(row.get());
            rows[dirs[d].parent][size_t(dirs[d].row)]->insertRows(0, taken);
            levels.taken[d] = true;
        }
        if (!roomFor(total * InsertBytesPerRow + InsertSpare)) {
            TraceError("Cannot Show archive", name,
                       QStringLiteral("its %1 rows do not fit in memory").arg(total));
            return false;
        }
        // The top rows go in one at a time: only that form hands the model
        // down to every row below them. From here the model owns them.
        QStandardItem *target = parent.isValid() ? Model.itemFromIndex(parent) : Model.invisibleRootItem();
        levels.taken[0] = true;
        for (size_t i = 0; i < rows[0].size(); ++i)
            target->insertRow(int(i), rows[0][i].get());
        return true;
    } catch (const std::bad_alloc &) {
        TraceError("Cannot Show archive", name, QStringLiteral("its %1 rows do not fit in memory").arg(total));
        return false;
    }
}
