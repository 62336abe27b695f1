#include "trace.h"

#include <QDebug>
#include <QLoggingCategory>

#include <exception>
#include <new>

Trace::Trace() : on(Enabled()) {}

Trace::~Trace() noexcept(false)
{
    if (!on)
        return;
    // Lines were once handed on as C text, so a 0 byte ends the line there.
    const qsizetype end = line.indexOf('\0');
    const qsizetype length = end < 0 ? line.size() : end;
    try {
        qDebug().noquote().nospace() << QString::fromLatin1(line.constData(), length);
    } catch (const std::bad_alloc &) {
        if (std::uncaught_exceptions() == 0)
            throw;
    }
}

bool Trace::Enabled()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

Trace &Trace::operator<<(const char *text)
{
    if (on) {
        line += text;
        line += ' ';
    }
    return *this;
}

Trace &Trace::operator<<(const QString &name)
{
    if (on)
        *this << name.toLatin1();
    return *this;
}

Trace &Trace::operator<<(const QByteArray &bytes)
{
    if (on) {
        line += '"';
        line += bytes;
        line += "\" ";
    }
    return *this;
}

void TraceError(const char *what, const QString &name, const QString &reason)
{
    // As with any line, nothing is formatted while the trace is off.
    if (!Trace::Enabled())
        return;
    const QByteArray head = QByteArray("ERROR: ") + what + " '";
    Trace() << head.constData() << name << "', Reason: " << reason.toLocal8Bit().constData();
}

void TraceError(const char *what, const QString &reason)
{
    if (!Trace::Enabled())
        return;
    const QByteArray head = QByteArray("ERROR: ") + what + ", Reason: ";
    Trace() << head.constData() << reason.toLocal8Bit().constData();
}
