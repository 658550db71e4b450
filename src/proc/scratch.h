#pragma once
// Private scratch folders and files for one run.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brellox::proc {

namespace fs = std::filesystem;

// A new folder in the system temporary folder, named prefix + a random suffix, private to the
// user (0700). Nothing is left behind on failure; the caller removes it when done.
[[nodiscard]] Result<fs::path> MkTemp(std::string_view prefix);

// Creates or truncates path with 0600 and writes data.
[[nodiscard]] Result<void> WritePrivate(const fs::path& path, std::string_view data);

}  // namespace brellox::proc
