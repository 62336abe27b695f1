#ifndef QUARN_PAIRSAVE_H
#define QUARN_PAIRSAVE_H

#include <QString>

class BobData;
class BodTree;

// Saves a tree and its data image as one .bod/.bob pair. A pair is only
// useful whole: both files are planned and written beside their targets
// first, and put in place only when both can be. Where no new file may be
// made beside an existing file, that file is written over in place, after
// the other one is in place. Every file not saved gets its
// "ERROR: Cannot Save file '" line, the partner of a failed one too, also
// when memory runs out.
bool SavePair(const BodTree &tree, const BobData &data, const QString &bodName, const QString &bobName);

#endif
