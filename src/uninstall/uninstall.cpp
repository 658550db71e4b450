#include "uninstall/uninstall.h"

#include <system_error>

#include "base/files.h"

namespace brellox::uninstall {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Only an empty folder goes; anything left in it stays.
bool removeIfEmpty(const fs::path& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) &&
         fs::remove(dir, ec);
}

}  // namespace

Result<registrar::Report> Run(const Token& token, const registrar::Registrar& reg,
                              pairing::Store* store, bool removeAll, const fs::path& brellox,
                              const fs::path& pairings) {
  auto report = reg.Uninstall(token);
  if (!report) {
    return report;
  }
  auto& removed = report->Removed;
  if (store != nullptr) {
    bool had = present(pairings);
    BRELLOX_TRY(store->DeleteAll());
    if (had && !present(pairings)) {
      removed.push_back(pairings.string());
    }
    // The folder that held the pairings, and the one they were kept in before they moved.
    std::vector<fs::path> dirs{pairings.parent_path()};
    for (const auto& d : paths::OldDataDirs()) {
      dirs.push_back(d);
    }
    for (const fs::path& dir : dirs) {
      if (removeIfEmpty(dir)) {
        removed.push_back(dir.string());
      }
    }
  }
  if (removeAll) {
    for (const char* entry : kDataEntries) {
      bool had = present(brellox / entry);
      BRELLOX_TRY(RemoveAll(brellox / entry));
      if (had) {
        removed.push_back((brellox / entry).string());
      }
    }
  }
  if (removeIfEmpty(brellox)) {
    removed.push_back(brellox.string());
  }
  return report;
}

}  // namespace brellox::uninstall
