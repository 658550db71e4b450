#pragma once
// Owner marks for the temporaries a process makes: replace files (".state-", ".pair-"), staging
// folders (".update-", ".tmp-") and scratch folders ("brellox-turn-" ...). A name is the prefix,
// the maker's process id and start time, then a random part, so that a later process tells the
// leftovers of a maker that has ended (killed, crashed, the machine turned off) from the
// temporaries of one still running, and removes only the former. The start time tells a maker
// from a later process that got its id again. Companions of one home may run in different
// process-id spaces (a sandboxed browser): a maker of another space cannot be looked up, so its
// temporaries are treated as unmarked ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox {

namespace fs = std::filesystem;

// A process as the maker of a temporary.
struct Owner {
  uint64_t Pid = 0;
  uint64_t Start = 0;  // in the system's own unit; 0 when the system does not tell
  uint64_t Space = 0;  // the process-id namespace on Linux; 0 elsewhere
  bool operator==(const Owner&) const = default;
};

// This process.
const Owner& SelfOwner();
// Whether that process, of this process's id space, is still running. One that cannot be looked
// at (another user's, on some systems) counts as running.
bool OwnerRunning(const Owner& o);

// "<pid>.<start>.<space>.": the mark that follows the prefix.
std::string OwnerMark(const Owner& o);
// A name for a new temporary of this process: prefix, this process's mark, 16 random hex digits.
[[nodiscard]] Result<std::string> OwnedName(std::string_view prefix);
// The maker named by what follows the prefix; none when it holds no mark.
std::optional<Owner> ParseOwnerMark(std::string_view rest);

// Removes the entries of dir named prefix + the mark of a process that has ended, with what is
// inside them; unmarked ones (made before names carried a mark) and those of another id space
// once untouched for a day.
// Entries of another user and anything that cannot be removed stay; nothing is reported. The
// names removed.
std::vector<std::string> SweepLeftovers(const fs::path& dir, std::string_view prefix);
// The same for several prefixes in one pass over dir.
std::vector<std::string> SweepLeftovers(const fs::path& dir,
                                        const std::vector<std::string_view>& prefixes);

}  // namespace brellox
