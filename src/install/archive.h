#pragma once
// Reading release archives entry by entry, and unpacking one safely into a folder.
//
// Walk reads a gzip-compressed tar stream or a zip file with libarchive and hands each entry to a
// visitor, which may read the entry's bytes; nothing is written by Walk itself. Extract builds on
// it and writes the entries with its own checks, because libarchive's own extraction lets a
// symbolic link lead out of the folder and has no entry or size limits: names are checked before
// anything is written, files and folders are created below the destination without following any
// symbolic link on the way (a link placed by an earlier entry is never written through), links
// that lead out of the folder are refused, and hard links, devices and other kinds are skipped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace brellox::install {

namespace fs = std::filesystem;

inline constexpr int64_t kMaxEntries = 20000;
inline constexpr int64_t kMaxUnpackedBytes = 3221225472;  // 3 GiB of file data

enum class ArchiveFormat { TarGz, Zip };

enum class EntryKind { File, Dir, Symlink, Hardlink, Other };

struct Entry {
  std::string Name{};  // as stored in the archive
  EntryKind Kind = EntryKind::Other;
  int64_t Size = 0;          // declared size of a file's data
  uint32_t Mode = 0;         // permission bits as stored
  std::string LinkTarget{};  // for links, as stored
};

// The bytes of the entry being visited. Valid only during that visitor call.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Up to n bytes into buf; 0 at the end of the entry.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Copies the rest of the entry to the descriptor, at most max bytes of it, and returns the
  // number copied, or max + 1 when the entry holds more: a zip entry's data can be longer than
  // it declares, and nothing past max is written.
  [[nodiscard]] virtual Result<int64_t> CopyTo(int fd, int64_t max) = 0;
};

// What the visitor tells the walk.
enum class Visit { Next, Stop };

using Visitor = std::function<Result<Visit>(const Entry&, EntryData&)>;

struct WalkOptions {
  int64_t MaxEntries = 0;  // 0: no limit; more entries fail with "too many entries"
  Token Cancel{};          // checked before each entry and between blocks of CopyTo
  // The libarchive loaded by the first walk where it is loaded at run time; empty:
  // "libarchive.so.13". Tests name a missing one.
  std::string Library{};
};

// Calls visit for every entry in archive order (zip: central-directory order) until the archive
// ends, the visitor stops it or fails (its error is returned unchanged), or the archive is
// damaged (libarchive's text). The archive file is closed on every way out. Without libarchive:
// "<library> could not be loaded: <reason>".
[[nodiscard]] Result<void> Walk(const fs::path& archive, ArchiveFormat format, const Visitor& visit,
                                const WalkOptions& opts = {});

struct ExtractOptions {
  int64_t MaxEntries = kMaxEntries;      // "too many entries" beyond it; 0: no limit
  int64_t MaxBytes = kMaxUnpackedBytes;  // "archive is too large" beyond it; 0: no limit
  Token Cancel{};
};

// Unpacks the archive into dest, which is created first (with parents, 0700). Files get 0755
// when any execute bit is set, else 0644; folders 0755. Errors: "entry %q leaves the folder"
// (absolute or climbing names), "link %q leaves the folder" (a link whose target is absolute or
// resolves outside dest, also through other links of the tree), "entry %q is written through a
// link" (a later entry's path passes through or lands on a symbolic link), the two limits, and
// file-system and archive errors. On failure dest holds a partial tree; the caller removes it.
[[nodiscard]] Result<void> Extract(const fs::path& archive, ArchiveFormat format,
                                   const fs::path& dest, const ExtractOptions& opts = {});

// The managed Codex route's unpacking: Extract of a tar.gz with the default limits.
[[nodiscard]] Result<void> unpackTarGz(const fs::path& archive, const fs::path& dest);

}  // namespace brellox::install
