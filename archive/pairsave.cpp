#include "pairsave.h"
#include "bobdata.h"
#include "bodtree.h"
#include "trace.h"
#include "wholefile.h"

#include <new>

bool SavePair(const BodTree &tree, const BobData &data, const QString &bodName, const QString &bobName)
{
    SaveTarget bod(bodName, SaveTarget::InPlaceWhenNeeded);
    SaveTarget bob(bobName, SaveTarget::InPlaceWhenNeeded);
    // Each file is planned before either is written: a target that cannot be
    // replaced stops the save before anything is made.
    SaveTarget *working = &bod;
    try {
        // Both are staged even when the first fails, so each says how it went.
        tree.Stage(bod);
        working = &bob;
        data.Stage(bob);
        working = nullptr;
        return CommitPair(bod, bob);
    } catch (const std::bad_alloc &) {
        // Whatever was made beside the targets goes with them; the old pair
        // stays as it was.
        const QString outOfMemory = QStringLiteral("it does not fit in memory");
        for (SaveTarget *target : {&bod, &bob}) {
            if (!target->Pending())
                continue;
            if (working && target != working)
                target->PartnerFailed(*working);
            else
                target->Fail(outOfMemory);
        }
        return false;
    }
}
