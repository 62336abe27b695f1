#include "diskio.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "trace.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <new>
#include <memory>
#include <vector>

namespace DiskIO {

size_t qHash(const Identity &identity, size_t seed = 0)
{
    return qHashMulti(seed, identity.device, identity.inode);
}

} // namespace DiskIO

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

// A name as the disk gets it (two spellings may encode alike), with case
// folded and accents composed, for file systems that ignore either.
QString diskKey(const QString &name)
{
    return QFile::decodeName(QFile::encodeName(name)).normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Whether two children may meet under one name on disk. Only a hash of each
// key is held, so a large directory costs little; keys are compared where
// hashes meet.
bool namesRepeat(const BodNode &node)
{
    const qsizetype count = node.ChildNodes.size();
    if (count < 2)
        return false;
    std::vector<std::pair<size_t, qsizetype>> keys;
    keys.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i)
        keys.emplace_back(qHash(diskKey(node.ChildNodes[i].Name)), i);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size() && keys[j].first == keys[i].first; ++j)
            if (diskKey(node.ChildNodes[keys[i].second].Name) == diskKey(node.ChildNodes[keys[j].second].Name))
                return true;
    }
    return false;
}

// One extraction. Directories are made on the calling thread in walk order,
// each through its parent's handle; file writes are queued and run on a few
// threads. Every line is queued too and printed in walk order once the
// writes before it have run, so the trace is the one a plain walk prints.
//
// Handles are counted: where the open-file limit leaves few, fewer threads
// write and fewer directories stay open, down to one at a time; a directory
// closed to make room is opened again from an open ancestor, one component
// at a time, and must be the very directory that was made.
class Extraction
{
public:
    Extraction(const BobData &data, const QString &chosenPath) : data(data), chosenPath(chosenPath)
    {
        // A thread writes one file at a time; one handle stays spare for
        // whatever else the process opens meanwhile.
        const qint64 free = DiskIO::FreeHandles();
        threads = int(std::clamp<qint64>(free / 8, 1, Resources::DefaultThreads()));
        dirHandles = qsizetype(std::clamp<qint64>(free - threads - 1, 3, DiskIO::HandleBudget()));
        waitingHandles = std::min<qsizetype>(MaxWaitingHandles, dirHandles / 2);
    }

    void run(DiskIO::Handle chosen, const BodNode *node)
    {
        try {
            PlaceRef top = std::make_shared<Place>(this);
            top->setHandle(std::move(chosen));
            walk(top, node);
            top.reset();
            flush();
        } catch (const std::bad_alloc &) {
            // What was queued is written and reported first, if it can be,
            // so that the last line says where the export ended.
            try {
                flush();
            } catch (const std::bad_alloc &) {
            }
            steps.clear();
            steps.shrink_to_fit();
            TraceLastError("Cannot Export dir", chosenPath,
                           QStringLiteral("it does not fit in memory; nothing after this line was written"));
        }
    }

private:
    // Queued work runs once this much is waiting, or once finished
    // directories keep this many handles open for it.
    static constexpr size_t MaxSteps = 4096;
    static constexpr qsizetype MaxWaitingHandles = 256;
    static constexpr qint64 MaxRunBytes = qint64(1) << 20;

    // A directory of the walk. Only the walking thread makes, opens, closes
    // or drops these; writing threads only use an open handle.
    struct Place
    {
        explicit Place(Extraction *owner) : owner(owner) {}
        Place(Extraction *owner, std::shared_ptr<Place> up, const BodNode *node)
            : owner(owner), up(std::move(up)), node(node), depth(this->up->depth + 1)
        {
        }
        ~Place() { close(); }
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;

        void setHandle(DiskIO::Handle opened)
        {
            handle = std::move(opened);
            if (handle.isValid())
                ++owner->openHandles;
        }
        void close()
        {
            if (handle.isValid()) {
                handle = DiskIO::Handle();
                --owner->openHandles;
            }
        }

        Extraction *owner;
        std::shared_ptr<Place> up;
        // The node it was made for; none for the chosen directory.
        const BodNode *node = nullptr;
        int depth = 0;
        DiskIO::Identity identity;
        DiskIO::Handle handle;
        // Why it cannot be opened again, once that has failed.
        QString lost;
    };
    using PlaceRef = std::shared_ptr<Place>;

    struct Step
    {
        enum Kind { NoDirectory, BadFileName, Write, LostDirectory };
        Kind kind;
        const BodNode *node;
        // Where a write goes, or the directory that was lost.
        PlaceRef place;
        bool done = false;
        bool ok = true;
        QString reason;
        // A file of this export whose place on disk the write took.
        const BodNode *replaced = nullptr;
    };

    // The path of node inside place, for a line; none is held otherwise.
    QString pathOf(const Place *place, const BodNode *node = nullptr) const
    {
        std::vector<const BodNode *> names;
        if (node)
            names.push_back(node);
        for (const Place *p = place; p && p->node; p = p->up.get())
            names.push_back(p->node);
        QString path = chosenPath;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            path += QLatin1Char('/') + (*it)->Name;
        return path;
    }

    void write(Step &step, DiskIO::WriteTarget *target = nullptr) const
    {
        step.ok = data.SaveRangeAt(step.place->handle.get(), QFile::encodeName(step.node->Name), step.node->Offset,
                                   step.node->Size, &step.reason, target);
        step.done = true;
    }

    bool writeWaiting() const
    {
        for (const Step &step : steps)
            if (step.kind == Step::Write && !step.done)
                return true;
        return false;
    }

    // Makes room for one more directory handle. Queued writes go first, so
    // that no directory they need is closed; then the upper half of the open
    // directories of the walk's chain, which are needed again last. keep
    // and the chosen directory stay open.
    void makeRoom(const Place *keep)
    {
        while (openHandles >= dirHandles) {
            if (writeWaiting()) {
                flush();
                continue;
            }
            std::vector<Place *> open;
            for (Place *p = const_cast<Place *>(keep)->up.get(); p && p->depth > 0; p = p->up.get())
                if (p->handle.isValid())
                    open.push_back(p);
            if (open.empty())
                return;
            // open runs from the bottom up.
            for (size_t i = open.size() / 2; i < open.size(); ++i)
                open[i]->close();
        }
    }

    // Opens place again when it was closed for room, from its nearest open
    // ancestor down. False, with place->lost, when that is no longer the
    // directory this export made there.
    bool reopen(Place *place)
    {
        if (place->handle.isValid())
            return true;
        if (!place->lost.isEmpty())
            return false;
        std::vector<Place *> down;
        for (Place *p = place; !p->handle.isValid(); p = p->up.get()) {
            // The chosen directory is never closed.
            down.push_back(p);
        }
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            Place *p = *it;
            makeRoom(p->up.get());
            QString reason;
            int error = 0;
            DiskIO::Handle handle = DiskIO::OpenDirectory(p->up->handle.get(), QFile::encodeName(p->node->Name),
                                                          &reason, &error);
            DiskIO::Identity identity;
            if (handle.isValid() && DiskIO::IdentityOf(handle.get(), &identity, &reason) && identity != p->identity)
                reason = QStringLiteral("it is no longer the directory this export made there");
            else if (handle.isValid() && reason.isEmpty())
                p->setHandle(std::move(handle));
            if (!p->handle.isValid()) {
                place->lost = QStringLiteral("it was closed for want of handles and cannot be opened again: %1")
                                  .arg(reason);
                return false;
            }
        }
        return true;
    }

    // Makes child inside place and opens it; none when it cannot be.
    PlaceRef make(const PlaceRef &place, const BodNode &child)
    {
        const QByteArray name = QFile::encodeName(child.Name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            makeRoom(place.get());
            QString reason;
            int error = 0;
            DiskIO::Handle made = DiskIO::MakeDirectory(place->handle.get(), name, &reason, &error);
            if (made.isValid()) {
                auto sub = std::make_shared<Place>(this, place, &child);
                if (!DiskIO::IdentityOf(made.get(), &sub->identity, &reason))
                    return nullptr;
                sub->setHandle(std::move(made));
                return sub;
            }
            // Short of handles after all (someone else holds more than
            // counted): everything but this directory is let go, once.
            if (error != EMFILE && error != ENFILE)
                return nullptr;
            const qsizetype budget = dirHandles;
            dirHandles = 1;
            makeRoom(place.get());
            dirHandles = budget;
        }
        return nullptr;
    }

    void walk(const PlaceRef &place, const BodNode *node)
    {
        // Where names repeat, each file is written at its place in the walk,
        // so that the first of a file and a directory of one name is the one
        // made, and the last of two files is the one kept. The chosen
        // directory's own files are too: only there can files stand already,
        // and two of them may be one file. Files written so are remembered,
        // to say when a later one takes the place of one of them.
        const bool inPlace = place->depth == 0 || namesRepeat(*node);
        QHash<DiskIO::Identity, const BodNode *> written;
        for (const BodNode &child : node->ChildNodes) {
            if (!isPlainName(child.Name)) {
                queue({child.Type == BODTYPE_DIRY ? Step::NoDirectory : Step::BadFileName, &child});
                continue;
            }
            if (!reopen(place.get())) {
                // One line for all that is left of this directory.
                queue({Step::LostDirectory, &child, place});
                return;
            }
            if (child.Type == BODTYPE_DIRY) {
                // A directory that exists already, or what is no longer a
                // directory once made, is not entered.
                PlaceRef sub = make(place, child);
                if (!sub) {
                    queue({Step::NoDirectory, &child});
                    continue;
                }
                walk(sub, &child);
                sub.reset();
                // A finished directory stays open only while queued writes
                // need it.
                if (openHandles - openInChain(place.get()) > waitingHandles)
                    flush();
            } else {
                Step step{Step::Write, &child, place};
                if (inPlace) {
                    DiskIO::WriteTarget target;
                    write(step, &target);
                    if (step.ok) {
                        if (target.existed)
                            step.replaced = written.value(target.before, nullptr);
                        written.insert(target.opened, &child);
                    }
                }
                queue(std::move(step));
            }
        }
    }

    int openInChain(const Place *place) const
    {
        int open = 0;
        for (const Place *p = place; p; p = p->up.get())
            open += p->handle.isValid() ? 1 : 0;
        return open;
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
        // A run of one directory's files goes to one thread, in turn: threads
        // that make files in one directory only queue for its lock. A run
        // ends once it holds MaxRunBytes, so large files spread over the
        // threads, whose bytes cost more than the lock.
        std::vector<size_t> runs;
        qint64 runBytes = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (i == 0 || waiting[i]->place != waiting[i - 1]->place || runBytes >= MaxRunBytes) {
                runs.push_back(i);
                runBytes = 0;
            }
            runBytes += waiting[i]->node->Size;
        }
        runs.push_back(waiting.size());
        Resources::ParallelFor(
            qsizetype(runs.size() - 1),
            [&](qsizetype r) {
                for (size_t i = runs[size_t(r)]; i < runs[size_t(r) + 1]; ++i)
                    write(*waiting[i]);
            },
            threads);
        // Threads that ran short of handles (others may hold more than
        // counted) leave their files to be written again here, one at a time.
        for (Step *step : waiting)
            if (!step->ok && DiskIO::OutOfHandles(step->reason))
                write(*step);
        // Lines go out in walk order; one already printed is not printed
        // again should a later one fail to fit in memory.
        for (; printed < steps.size(); ++printed) {
            const Step &step = steps[printed];
            if (step.kind == Step::NoDirectory)
                Trace() << "ERROR: Could not make directory" << step.node->Name;
            else if (step.kind == Step::BadFileName)
                Trace() << "ERROR: Could not write file" << step.node->Name;
            else if (step.kind == Step::LostDirectory)
                TraceError("Cannot Open directory", pathOf(step.place.get()), step.place->lost);
            else if (!step.ok)
                TraceError("Cannot Save file", pathOf(step.place.get(), step.node), step.reason);
            else if (step.replaced)
                TraceError("Replaced file", pathOf(step.place.get(), step.node),
                           QStringLiteral("it was written where this export had written \"%1\" before; "
                                          "only the later one is kept")
                               .arg(step.replaced->Name));
        }
        steps.clear();
        printed = 0;
    }

    const BobData &data;
    const QString &chosenPath;
    std::vector<Step> steps;
    size_t printed = 0;
    // Directory handles open now, and how many may be.
    qsizetype openHandles = 0;
    qsizetype dirHandles = 0;
    qsizetype waitingHandles = 0;
    int threads = 1;
};

// With no chosen directory there is nothing to make anything in: each of
// the root's children gets the line its own failure would give.
void reportNoDirectory(const BobData &data, const QString &path, const BodNode *node)
{
    for (const BodNode &child : node->ChildNodes) {
        if (child.Type == BODTYPE_DIRY)
            Trace() << "ERROR: Could not make directory" << child.Name;
        else if (!isPlainName(child.Name))
            Trace() << "ERROR: Could not write file" << child.Name;
        else
            data.SaveRange(path + QLatin1Char('/') + child.Name, child.Offset, child.Size);
    }
}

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
    // Memory that runs out where the extraction does not catch it itself
    // (a line of its own, the first steps) still ends only the command.
    try {
        QString reason;
        int error = 0;
        DiskIO::Handle chosen = DiskIO::OpenChosenDirectoryToWrite(path, &reason, &error);
        if (!chosen.isValid()) {
            if (error == ENOENT)
                reportNoDirectory(Data, path, node);
            else
                TraceError("Cannot Open directory", path, reason);
            return;
        }
        Extraction(Data, path).run(std::move(chosen), node);
    } catch (const std::bad_alloc &) {
        TraceLastError("Cannot Export dir", path, QStringLiteral("it does not fit in memory"));
    }
}
