#include "proc/scratch.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/owner.h"
#if defined(_WIN32)
#include "base/win32.h"
#endif

namespace brellox::proc {

Result<fs::path> MkTemp(std::string_view prefix) {
  fs::path base = TempDir();
  // Folders of this kind that a killed companion left behind go first (not sign-in folders,
  // which a terminal may still be using).
  const auto swept = ScratchPrefixes();
  if (std::find(swept.begin(), swept.end(), prefix) != swept.end()) {
    (void)SweepLeftovers(base, prefix);
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    auto name = OwnedName(prefix);
    if (!name) {
      return std::unexpected(name.error());
    }
    fs::path dir = base / PathFromUTF8(*name);
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      if (ec) {
        return std::unexpected(PathError("mkdir", dir, ec));
      }
      continue;  // taken: try another name
    }
#if defined(_WIN32)
    // 0700 means nothing there: the folder gets an access list for the user alone.
    if (auto priv = brellox::win32::MakePrivate(dir); !priv) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(priv.error());
    }
#else
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(PathError("chmod", dir, ec));
    }
#endif
    return dir;
  }
  return Failf("mkdir {}: no unused name for {}", base.string(), prefix);
}

std::vector<std::string_view> ScratchPrefixes() {
  return {"brellox-turn-",      "brellox-run-",     "brellox-probe-",
          "brellox-signout-",   "brellox-lockdown-", "brellox-canary-"};
}

Result<void> WritePrivate(const fs::path& path, std::string_view data) {
  return WritePrivateFile(path, data);
}

}  // namespace brellox::proc
