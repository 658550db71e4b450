#pragma once
// File helpers: atomic replacement, private folders and files, recursive removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox {

namespace fs = std::filesystem;

// A path from UTF-8 text (the environment, a file, the wire, a folder entry's name). Every path
// built from a std::string goes through here: libstdc++ for Windows decodes a std::string in the
// C locale, which garbles any name beyond ASCII. The way back needs no helper, since
// path::string() gives UTF-8 on every system.
fs::path PathFromUTF8(std::string_view s);

// Writes data to a new temporary file named prefix + owner mark + random part (base/owner.h) in
// path's folder, syncs and closes it, gives it perm, renames it over path and syncs the folder,
// so the replace survives a power cut. On any failure before the rename the temporary file is
// removed; those of the prefix a killed process left (SweepLeftovers) are removed first.
[[nodiscard]] Result<void> AtomicWriteFile(const fs::path& path, std::string_view data,
                                           std::string_view prefix, fs::perms perm);

// Creates path and its parents with 0700 (existing folders keep their permissions).
[[nodiscard]] Result<void> MakePrivateDirs(const fs::path& path);
// Creates path and its parents with the given permissions.
[[nodiscard]] Result<void> MakeDirs(const fs::path& path, fs::perms perm);

// Writes a whole file with 0600, replacing any content.
[[nodiscard]] Result<void> WritePrivateFile(const fs::path& path, std::string_view data);

[[nodiscard]] Result<std::string> ReadFile(const fs::path& path);

// Opens path for writing a download into (created 0600 or truncated, binary, not inherited by
// the programs we start); the descriptor, or -1 with errno set.
int OpenForWrite(const fs::path& path);
// Removes path and everything under it; a missing path is success.
[[nodiscard]] Result<void> RemoveAll(const fs::path& path);

// The first regular file named name in a folder of the companion's PATH that may be run (on
// POSIX: executable by us); none when there is no such file.
std::optional<fs::path> LookPath(std::string_view name);

// The system temporary folder (TMPDIR, else /tmp on POSIX).
fs::path TempDir();

// An error for a failed system call on a path: "op path: reason".
Error PathError(std::string_view op, const fs::path& path, int err);
Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec);

// Identity of the "no such file" condition, through wraps.
const Error& ErrNotExist();
bool IsNotExist(const Error& e);

}  // namespace brellox
