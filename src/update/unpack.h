#pragma once
// Unpacking the companion's program from a release file: a tar.gz or zip archive, or the program
// itself. An update archive holds the program and nothing that could point elsewhere: an archive
// with a link, a special file, or a name that is absolute or climbs with ".." is refused whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace brellox::update {

namespace fs = std::filesystem;

// The largest program copyOut writes.
inline constexpr int64_t kMaxProgram = int64_t{512} << 20;

// Fills buf with up to n bytes and returns how many; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// A reader of the file at path; when it cannot be opened, the first read fails with that error.
Reader mustOpen(const fs::path& path);

// Writes what the reader gives to dest (created or truncated, 0755). A program larger than
// kMaxProgram fails instead of being cut short.
[[nodiscard]] Result<void> copyOut(const Reader& r, const fs::path& dest);

// Chooses by the URL's path (before "?", any letter case): ".tar.gz" or ".tgz", ".zip", or else
// the release file is the program. The program lands in out under exeName.
[[nodiscard]] Result<void> unpack(const fs::path& file, std::string_view url, const fs::path& out,
                                  std::string_view exeName);
[[nodiscard]] Result<void> unpackTarGz(const fs::path& archive, const fs::path& out,
                                       std::string_view exeName);
[[nodiscard]] Result<void> unpackZip(const fs::path& archive, const fs::path& out,
                                     std::string_view exeName);

}  // namespace brellox::update
