#pragma once
// Machine-wide run slots and exclusive operation locks, as lock files in one folder, so that the
// limits hold between the tasks of one companion and between companion processes alike.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "proc/lock.h"

namespace brellox::proc {

struct Slots {
  fs::path Dir;  // the run folder
  int N = 2;     // run slots per name

  // The first free one of the N slots of name ("NAME.slotI.lock"), or a Lock not acquired when
  // all are held. Never waits.
  [[nodiscard]] Result<Lock> Acquire(std::string_view name) const;
  // The one lock of name ("NAME.lock"), e.g. "install.codex".
  [[nodiscard]] Result<Lock> Exclusive(std::string_view name) const;
};

}  // namespace brellox::proc
