#ifndef QUARN_WHOLEFILE_H
#define QUARN_WHOLEFILE_H

#include "diskio.h"

#include <QtGlobal>

class QByteArray;
class QFileDevice;
class QSaveFile;
class QString;

// Reads the first size bytes of an opened file into a new image, large
// files in slices on several threads. On failure, false and why: it does not
// fit in memory, the system refused, or the file ended early.
bool ReadWhole(int fd, qint64 size, QByteArray &bytes, QString *reason);

// Both loaders give this line once a file is open but cannot be read whole:
// "ERROR: Cannot Read file '", the name, "', Reason: " and why.
void ReportReadError(const QString &fileName, const QString &reason);

// The writers share one failure line: "ERROR: Cannot Save file '", the name,
// "', Reason: " and why.
void ReportSaveError(const QString &fileName, const QString &reason);

// Each returns false after the failure line. A staged file is only put in
// place by CommitSave, so a failure never touches the file already there.
bool OpenForSave(QFileDevice &file);
bool WriteWhole(QFileDevice &file, const char *data, qint64 size);
bool CommitSave(QSaveFile &file);
// Puts two staged files in place as one: both are on disk before either is
// renamed, so a late failure (a flush the disk refuses) leaves the old pair.
bool CommitPair(QSaveFile &first, QSaveFile &second);

#endif
