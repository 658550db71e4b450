#include "uninstall/uninstall.h"

#include <system_error>

#include "base/files.h"

namespace brellox::uninstall {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Paths leave the program as UTF-8, whatever the system's narrow code page.
std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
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
      removed.push_back(utf8(pairings));
    }
    // The folder that held the pairings, and the one they were kept in before they moved.
    std::vector<fs::path> dirs{pairings.parent_path()};
    for (const auto& d : paths::OldDataDirs()) {
      dirs.push_back(d);
    }
    for (const fs::path& dir : dirs) {
      if (removeIfEmpty(dir)) {
        removed.push_back(utf8(dir));
      }
    }
  }
  if (removeAll) {
    for (const char* entry : kDataEntries) {
      bool had = present(brellox / entry);
      BRELLOX_TRY(RemoveAll(brellox / entry));
      if (had) {
        removed.push_back(utf8(brellox / entry));
      }
    }
  }
  if (removeIfEmpty(brellox)) {
    removed.push_back(utf8(brellox));
  }
  return report;
}

}  // namespace brellox::uninstall
