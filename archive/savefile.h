#ifndef QUARN_SAVEFILE_H
#define QUARN_SAVEFILE_H

#include <QtGlobal>

class QFileDevice;
class QSaveFile;
class QString;

// The writers share one failure line: "ERROR: Cannot Save file '", the name,
// "', Reason: " and why.
void ReportSaveError(const QString &fileName, const QString &reason);

// Each returns false after the failure line. A staged file is only put in
// place by CommitSave, so a failure never touches the file already there.
bool OpenForSave(QFileDevice &file);
bool WriteWhole(QFileDevice &file, const char *data, qint64 size);
bool CommitSave(QSaveFile &file);

#endif
