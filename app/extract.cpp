#include "diskio.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "trace.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Names come from the archive, so each must stay one component inside the
// directory being written: nothing may climb out of the chosen directory.
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return false;
    return true;
}

// Whether two children may meet under one name on disk. Case is folded and
// accents composed, for file systems that ignore either.
bool namesRepeat(const BodNode &node)
{
    if (node.ChildNodes.size() < 2)
        return false;
    QSet<QString> seen;
    seen.reserve(node.ChildNodes.size());
    for (const BodNode &child : node.ChildNodes) {
        const QString key = child.Name.normalized(QString::NormalizationForm_C).toCaseFolded();
        if (seen.contains(key))
            return true;
        seen.insert(key);
    }
    return false;
}

// One extraction. Directories are made on the calling thread in walk order,
// each through its parent's handle; file writes are queued and run on a few
// threads. Every line is queued too and printed in walk order once the
// writes before it have run, so the trace is the one a plain walk prints.
class Extraction
{
public:
    explicit Extraction(const BobData &data) : data(data) {}

    void run(DiskIO::Handle chosen, const QString &path, const BodNode *node)
    {
        const Dir top = hold(std::move(chosen));
        depth = 1;
        walk(top, path, node, true);
        flush();
    }

private:
    // Queued work runs once this much is waiting, or once finished
    // directories keep this many handles open for it.
    static constexpr size_t MaxSteps = 4096;
    static constexpr qsizetype MaxWaitingHandles = 256;
    static constexpr qint64 MaxRunBytes = qint64(1) << 20;

    // Only the walking thread copies or drops these, so the count needs no lock.
    using Dir = std::shared_ptr<const DiskIO::Handle>;

    struct Step
    {
        enum Kind { NoDirectory, BadFileName, Write };
        Kind kind;
        const BodNode *node;
        // A write's parent path for its line, directory, name on disk and
        // range: the writing threads never look at the tree.
        QString parent;
        Dir dir;
        QByteArray name;
        quint32 offset = 0;
        quint32 size = 0;
        bool done = false;
        bool ok = true;
        QString reason;
    };

    Dir hold(DiskIO::Handle handle)
    {
        ++handles;
        return Dir(new DiskIO::Handle(std::move(handle)), [this](const DiskIO::Handle *h) {
            --handles;
            delete h;
        });
    }

    void write(Step &step) const
    {
        step.ok = data.SaveRangeAt(step.dir->get(), step.name, step.offset, step.size, &step.reason);
        step.done = true;
    }

    void walk(const Dir &dir, const QString &path, const BodNode *node, bool chosen)
    {
        // Where names repeat, each file is written at its place in the walk,
        // so that the first of a file and a directory of one name is the one
        // made, and the last of two files is the one kept. The chosen
        // directory's own files are too: only there can files stand already,
        // and two of them may be one file.
        const bool inPlace = chosen || namesRepeat(*node);
        for (const BodNode &child : node->ChildNodes) {
            const bool plain = isPlainName(child.Name);
            if (child.Type == BODTYPE_DIRY) {
                DiskIO::Handle made;
                QString reason;
                // A directory that exists already, or what is no longer a
                // directory once made, is not entered.
                if (plain)
                    made = DiskIO::MakeDirectory(dir->get(), QFile::encodeName(child.Name), &reason);
                if (!made.isValid()) {
                    queue({Step::NoDirectory, &child});
                    continue;
                }
                {
                    const Dir sub = hold(std::move(made));
                    ++depth;
                    walk(sub, path + QLatin1Char('/') + child.Name, &child, false);
                    --depth;
                }
                // The handle stays open only while queued writes need it.
                if (handles - depth > waitingHandles)
                    flush();
            } else if (!plain) {
                queue({Step::BadFileName, &child});
            } else {
                Step step{Step::Write, &child, path, dir, QFile::encodeName(child.Name), child.Offset, child.Size};
                if (inPlace) {
                    write(step);
                    step.dir.reset();
                }
                queue(std::move(step));
            }
        }
    }

    void queue(Step &&step)
    {
        steps.push_back(std::move(step));
        if (steps.size() >= MaxSteps)
            flush();
    }

    void flush()
    {
        std::vector<Step *> waiting;
        for (Step &step : steps)
            if (step.kind == Step::Write && !step.done)
                waiting.push_back(&step);
        // One directory's small files go to one thread, in turn: threads
        // that make files in one directory only queue for its lock. Large
        // files are worth a thread each, since their bytes cost more than
        // the lock.
        std::vector<size_t> runs;
        qint64 runBytes = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (i == 0 || waiting[i]->dir != waiting[i - 1]->dir || runBytes >= MaxRunBytes) {
                runs.push_back(i);
                runBytes = 0;
            }
            runBytes += waiting[i]->size;
        }
        runs.push_back(waiting.size());
        Resources::ParallelFor(qsizetype(runs.size() - 1), [&](qsizetype r) {
            for (size_t i = runs[size_t(r)]; i < runs[size_t(r) + 1]; ++i)
                write(*waiting[i]);
        });
        for (const Step &step : steps) {
            if (step.kind == Step::NoDirectory)
                Trace() << "ERROR: Could not make directory" << step.node->Name;
            else if (step.kind == Step::BadFileName)
                Trace() << "ERROR: Could not write file" << step.node->Name;
            else if (!step.ok)
                TraceError("Cannot Save file", step.parent + QLatin1Char('/') + step.node->Name, step.reason);
        }
        steps.clear();
    }

    const BobData &data;
    std::vector<Step> steps;
    // Directory handles open, and how many of them the walk is inside.
    int handles = 0;
    int depth = 0;
    // Fewer where the open-file limit is low.
    const qsizetype waitingHandles = std::min(MaxWaitingHandles, DiskIO::HandleBudget());
};

} // namespace

void QuarnExplorer::Extract()
{
    if (!FileOpen)
        return;
    const QString path = AskPath(PathDialog::ExportTo);
    if (path.isEmpty())
        return;
    ExtractNode(path, &Tree.Root);
}

void QuarnExplorer::ExtractNode(const QString &path, const BodNode *node)
{
    if (node->ChildNodes.isEmpty())
        return;
    QString reason;
    DiskIO::Handle chosen = DiskIO::OpenChosenDirectory(path, &reason);
    if (!chosen.isValid()) {
        TraceError("Cannot Open directory", path, reason);
        return;
    }
    Extraction(Data).run(std::move(chosen), path, node);
}
