#include "pairsave.h"
#include "bobdata.h"
#include "bodtree.h"
#include "wholefile.h"

bool SavePair(const BodTree &tree, const BobData &data, const QString &bodName, const QString &bobName)
{
    SaveTarget bod(bodName, SaveTarget::InPlaceWhenNeeded);
    SaveTarget bob(bobName, SaveTarget::InPlaceWhenNeeded);
    // Both are staged even when the first fails, so each says how it went.
    tree.Stage(bod);
    data.Stage(bob);
    return CommitPair(bod, bob);
}
