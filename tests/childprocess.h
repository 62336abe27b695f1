#ifndef QUARN_CHILDPROCESS_H
#define QUARN_CHILDPROCESS_H

// Runs a piece of a test in a forked child, for what would harm the test
// process itself: resource limits, another user id, an open that may block.

#include "tracecatcher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_SANITIZED 1
#endif
#endif

// The address and thread sanitizers reserve far more address space than any
// limit a test sets.
#ifdef QUARN_SANITIZED
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif

// How long a forked child may run before it is ended.
constexpr unsigned ChildSeconds = 60;

// Runs body in a forked child after setup (a resource limit, say) and hands
// back the trace lines it wrote. *clean says whether the child ended normally.
inline QStringList runInChild(const std::function<void()> &setup, const std::function<void()> &body, bool *clean)
{
    int fds[2];
    *clean = false;
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        close(fds[0]);
        // A child that hangs ends on this alarm, so the test fails with its
        // name rather than at the executable's limit. setup may set a
        // shorter one.
        ::alarm(ChildSeconds);
        setup();
        QStringList lines;
        {
            TraceCatcher catcher;
            body();
            lines = catcher.lines;
        }
        // Trace lines never hold a 0 byte, so it can separate them.
        const QByteArray out = lines.join(QChar(0)).toUtf8();
        qsizetype done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.constData() + done, size_t(out.size() - done));
            if (n <= 0)
                _exit(2);
            done += n;
        }
        _exit(0);
    }
    close(fds[1]);
    QByteArray in;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        in.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (in.isEmpty())
        return {};
    return QString::fromUtf8(in).split(QChar(0));
}

// The address space the process holds now, in bytes (VmSize). Read without
// allocating, so it may be asked under a tight limit.
inline qint64 addressSpaceInUse()
{
    qint64 kib = -1;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (kib < 0 && std::fgets(line, sizeof line, status))
            std::sscanf(line, "VmSize: %lld kB", &kib);
        std::fclose(status);
    }
    return kib * 1024;
}

// Writes past this many bytes of any one file are cut short (EFBIG, no signal).
inline void limitFileSize(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Opens past this many handles at once fail (EMFILE). The hard limit too, so
// the program cannot raise it out of the test's reach.
inline void limitOpenFiles(rlim_t files)
{
    const rlimit limit{files, files};
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Allocations past this much address space fail. Never under a sanitizer
// (see UnderSanitizer).
inline void limitAddressSpace(rlim_t bytes)
{
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
}

// While this lives, the process may map room bytes more than it holds when
// this is made, and no more: what the heap has free already is taken first
// (and given back at the end), so the room is all there is, whatever ran
// before. Only the soft limit is set, and the old one comes back at the end,
// so a child can still hand its trace back. Free pieces smaller than
// smallest are left, for a test whose own bookkeeping needs a little heap
// under the limit. Never under a sanitizer.
class AddressSpaceRoom
{
public:
    explicit AddressSpaceRoom(qint64 room, size_t smallest = 64)
    {
        getrlimit(RLIMIT_AS, &before);
        rlimit limit = before;
        const qint64 held = addressSpaceInUse();
        limit.rlim_cur = rlim_t(held);
        setrlimit(RLIMIT_AS, &limit);
        for (size_t piece = size_t(1) << 20; piece >= smallest; piece /= 4)
            while (void *block = std::malloc(piece)) {
                *static_cast<void **>(block) = taken;
                taken = block;
            }
        limit.rlim_cur = rlim_t(held + room);
        setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceRoom()
    {
        setrlimit(RLIMIT_AS, &before);
        while (taken) {
            void *next = *static_cast<void **>(taken);
            std::free(taken);
            taken = next;
        }
    }
    AddressSpaceRoom(const AddressSpaceRoom &) = delete;
    AddressSpaceRoom &operator=(const AddressSpaceRoom &) = delete;

private:
    rlimit before{};
    void *taken = nullptr;
};

// Becomes the user nobody for good, with no other groups: for a forked
// child (see runInChild), which ends at once when it cannot.
inline void becomeNobody()
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(3);
}

#endif
