#pragma once
// Versioned install folders under the companion root, and "current", the entry the browsers
// start. On Windows "current" is a full copy swapped in by renames; elsewhere it is a relative
// symbolic link replaced atomically.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "paths/paths.h"

namespace brellox::registrar {

namespace fs = std::filesystem;

// Makes the installed version current. Fails with "version %s is not installed" when its folder
// is missing, changing nothing.
[[nodiscard]] Result<void> SwitchCurrent(std::string_view goos, std::string_view version,
                                         const fs::path& root = paths::CompanionRoot());

// Removes old version folders: the versions in keep stay, and so do the newest ones until two
// folders stay. Never fails visibly.
void Prune(const std::vector<std::string>& keep, const fs::path& root = paths::CompanionRoot());

// True when the system reports both paths as one file; false when either cannot be queried.
bool sameFile(const fs::path& a, const fs::path& b);

// Copies source over destination through a ".copy-" temporary file in the destination's
// folder, renamed into place, so a reader never sees a partial file.
[[nodiscard]] Result<void> copyFile(const fs::path& source, const fs::path& destination,
                                    fs::perms perm);

}  // namespace brellox::registrar
