#pragma once
// Private scratch folders and files for one run.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::proc {

namespace fs = std::filesystem;

// A new folder in the system temporary folder, named prefix + a suffix of the owner mark and a
// random part, private to the user (0700). Nothing is left behind on failure; the caller removes
// it when done. For the prefixes of ScratchPrefixes, folders whose maker has ended are removed
// first.
[[nodiscard]] Result<fs::path> MkTemp(std::string_view prefix);

// The prefixes of the scratch folders a killed companion may leave, swept when serve mode
// starts. Sign-in folders are not among them: the terminal may still run their script.
std::vector<std::string_view> ScratchPrefixes();

// Creates or truncates path with 0600 and writes data.
[[nodiscard]] Result<void> WritePrivate(const fs::path& path, std::string_view data);

}  // namespace brellox::proc
