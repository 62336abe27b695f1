#ifndef QUARN_TRACE_H
#define QUARN_TRACE_H

#include <QByteArray>
#include <QString>
#include <type_traits>

// One trace line on the default debug stream. Items are joined the way the
// program's trace format wants them, which Qt 6's QDebug no longer does:
// texts as they stand, QString/QByteArray items in plain double quotes,
// numbers in decimal, one blank after every item (the last one too), Latin-1
// throughout, and the line cut at its first 0 byte. When default debug output
// is switched off, nothing is formatted at all.
class Trace
{
public:
    Trace();
    // Out of memory, a line that cannot be written throws std::bad_alloc
    // like any other step, so the command ends with its own line. A line
    // whose making was cut short by an exception is dropped, and nothing is
    // thrown then. Never to be made in a destructor or a noexcept function.
    ~Trace() noexcept(false);
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    static bool Enabled();

    Trace &operator<<(const char *text);
    Trace &operator<<(const QString &name);
    Trace &operator<<(const QByteArray &bytes);

    template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>
                                                      && !std::is_same_v<T, char>>>
    Trace &operator<<(T number)
    {
        if (on) {
            if constexpr (std::is_signed_v<T>)
                line += QByteArray::number(qlonglong(number));
            else
                line += QByteArray::number(qulonglong(number));
            line += ' ';
        }
        return *this;
    }

private:
    bool on;
    int unwinding; // exceptions in flight when the line was begun
    QByteArray line;
};

// A name as a line can show it exactly, whatever it holds (the trace is
// Latin-1, and two names may differ only where it shows "?"): printable
// ASCII as it is, a backslash doubled, every other character as \xNN,
// \uNNNN or (a surrogate pair) \UNNNNNNNN. Bytes from the disk go in as
// Latin-1, one character each.
QString TraceSpelling(const QString &name);

// The failure line every step writes: "ERROR: ", what went wrong ("Cannot
// Save file"), the name it happened to in single quotes around the usual
// double ones, then "Reason: " and why. The reason is the system's or the
// program's own words, so it is printed as plain local 8-bit text.
void TraceError(const char *what, const QString &name, const QString &reason);
// The line a command ends with when memory has run out: written if it can
// be, dropped if even that finds no memory. Never throws.
void TraceLastError(const char *what, const QString &name, const QString &reason) noexcept;
// The same for a failure that belongs to no one file: "ERROR: ", what,
// ", Reason: " and why.
void TraceError(const char *what, const QString &reason);

#endif
