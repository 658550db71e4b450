/*
 * Turns names into lock files under Dir, creating that folder first, and passes on what TryLock
 * reports.
 */
#include "proc/slots.h"

#include <fmt/format.h>

#include "base/files.h"

namespace brellox::proc {

Result<Lock> Slots::Acquire(std::string_view name) const {
  BRELLOX_TRY(MakePrivateDirs(Dir));
  for (int i = 1; i <= N; i++) {
    auto l = TryLock(Dir / fmt::format("{}.slot{}.lock", name, i));
    // An error ends the search as well; only a held slot leads to the next number.
    if (!l || l->Acquired()) {
      return l;
    }
  }
  return Lock();
}

Result<Lock> Slots::Exclusive(std::string_view name) const {
  BRELLOX_TRY(MakePrivateDirs(Dir));
  return TryLock(Dir / (std::string(name) + ".lock"));
}

}  // namespace brellox::proc
