#include "trace.h"

#include <QLoggingCategory>

#include <exception>

Trace::Trace() : on(Enabled()), unwinding(std::uncaught_exceptions()) {}

Trace::~Trace() noexcept(false)
{
    // A line cut short by an exception thrown while it was made is not
    // written at all, and nothing may be thrown during that unwinding.
    if (!on || std::uncaught_exceptions() > unwinding)
        return;
    // Lines were once handed on as C text, so a 0 byte ends the line there.
    const qsizetype end = line.indexOf('\0');
    const qsizetype length = end < 0 ? line.size() : end;
    // Handed to the message handler directly, as qDebug() would with the
    // default category: QDebug's own destructor cannot pass on a handler's
    // failure to allocate, it ends the program.
    static constexpr QMessageLogContext context(nullptr, 0, nullptr, "default");
    try {
        qt_message_output(QtDebugMsg, context, QString::fromLatin1(line.constData(), length));
    } catch (...) {
        // Made while another exception unwinds: that one goes on.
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

QString TraceSpelling(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        if (unit == u'\\') {
            out += QLatin1String("\\\\");
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += QChar(unit);
        } else if (unit <= 0xFF) {
            out += QStringLiteral("\\x%1").arg(uint(unit), 2, 16, QLatin1Char('0'));
        } else if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            out += QStringLiteral("\\U%1").arg(QChar::surrogateToUcs4(unit, name[i + 1].unicode()), 8, 16,
                                                QLatin1Char('0'));
            ++i;
        } else {
            out += QStringLiteral("\\u%1").arg(uint(unit), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

void TraceError(const char *what, const QString &name, const QString &reason)
{
    // As with any line, nothing is formatted while the trace is off.
    if (!Trace::Enabled())
        return;
    const QByteArray head = QByteArray("ERROR: ") + what + " '";
    Trace() << head.constData() << name << "', Reason: " << reason.toLocal8Bit().constData();
}

void TraceLastError(const char *what, const QString &name, const QString &reason) noexcept
{
    try {
        TraceError(what, name, reason);
    } catch (...) {
    }
}

void TraceError(const char *what, const QString &reason)
{
    if (!Trace::Enabled())
        return;
    const QByteArray head = QByteArray("ERROR: ") + what + ", Reason: ";
    Trace() << head.constData() << reason.toLocal8Bit().constData();
}
