#ifndef QUARN_TRACECATCHER_H
#define QUARN_TRACECATCHER_H

#include <QStringList>
#include <QtGlobal>

// Catches every debug line while it lives, exactly as the program formats it.
class TraceCatcher
{
public:
    TraceCatcher() : previous(qInstallMessageHandler(&TraceCatcher::handler))
    {
        current() = this;
    }
    ~TraceCatcher()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    TraceCatcher(const TraceCatcher &) = delete;
    TraceCatcher &operator=(const TraceCatcher &) = delete;

    QStringList lines;

    QStringList errors() const { return errors(lines); }
    // The "ERROR: " lines of any trace, such as one a child process caught.
    static QStringList errors(const QStringList &trace)
    {
        QStringList found;
        for (const QString &line : trace)
            if (line.startsWith(QLatin1String("ERROR: ")))
                found << line;
        return found;
    }

private:
    static TraceCatcher *&current()
    {
        static TraceCatcher *catcher = nullptr;
        return catcher;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtDebugMsg && current())
            current()->lines << message;
    }
    QtMessageHandler previous;
};

#endif
