#include "host/leftovers.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/owner.h"
#include "paths/paths.h"
#include "proc/scratch.h"

namespace brellox::host {

void SweepLeftovers(const LogFunc& logf) {
  try {
    size_t removed = brellox::SweepLeftovers(TempDir(), proc::ScratchPrefixes()).size();
    std::vector<std::pair<fs::path, std::vector<std::string_view>>> places;
    places.push_back({paths::StatePath().parent_path(), {".state-"}});
    places.push_back({paths::PairingsDir(), {".pair-"}});
    places.push_back({paths::PairingsDir().parent_path(), {".pairing.key-"}});
    places.push_back({paths::CompanionRoot(), {".update-"}});
    // Each managed CLI has its folder under one parent.
    std::error_code ec;
    for (fs::directory_iterator it(paths::CliRoot("x").parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        places.push_back({it->path(), {".tmp-"}});
      }
    }
    for (const auto& [dir, prefixes] : places) {
      removed += brellox::SweepLeftovers(dir, prefixes).size();
    }
    if (removed > 0 && logf) {
      logf(fmt::format("removed {} leftovers of companions that ended early", removed));
    }
  } catch (...) {
    // A leftover that stays is swept the next time.
  }
}

}  // namespace brellox::host
