#pragma once
// What companions that were killed or crashed left behind: scratch folders in the temporary
// folder, replace temporaries beside the state and pairing files, a half-made pairing key, and
// update and install staging folders. Each carries its maker's mark (base/owner.h); only those
// whose maker has ended go.

#include "base/log_func.h"

namespace brellox::host {

// Removes the leftovers of ended companions from every place this user's companions make
// temporaries, and logs how many went. Never fails.
void SweepLeftovers(const LogFunc& logf);

}  // namespace brellox::host
