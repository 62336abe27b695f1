#ifndef QUARN_FAILINGTRACE_H
#define QUARN_FAILINGTRACE_H

// Writing a trace line allocates (the message handler formats it), so any
// line may find no memory. While a FailingTrace lives, the first line that
// starts with the given text throws std::bad_alloc instead of being written;
// every other line is handed on. Meant for a forked child.

#include <QString>
#include <QtGlobal>

#include <new>

class FailingTrace
{
public:
    explicit FailingTrace(const QString &at)
    {
        state().at = at;
        state().failed = false;
        state().passOn = qInstallMessageHandler(handler);
    }
    ~FailingTrace() { qInstallMessageHandler(state().passOn); }
    FailingTrace(const FailingTrace &) = delete;
    FailingTrace &operator=(const FailingTrace &) = delete;

    // Whether the line was met and failed.
    static bool Failed() { return state().failed; }

private:
    struct State
    {
        QString at;
        bool failed = false;
        QtMessageHandler passOn = nullptr;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        State &s = state();
        if (!s.failed && message.startsWith(s.at)) {
            s.failed = true;
            throw std::bad_alloc();
        }
        s.passOn(type, context, message);
    }
};

#endif
