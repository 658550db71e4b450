#pragma once
// The file side of the log: the append logic, shared by every system (log.cpp), over a few calls
// into the system with one implementation per system (log_posix.cpp, log_win32.cpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace brellox::diagnostics {

// What the system says about an open file or a path.
struct fileInfo {
  uint64_t dev = 0, ino = 0;  // the same pair is the same file
  uint64_t links = 0;         // 0: the file has no name left (removed, or renamed over)
  uint64_t size = 0;
};

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using fileHandle = intptr_t;
inline constexpr fileHandle kNoFile = -1;

// Opens an existing folder's file for appending, creating it with 0600; kNoFile on failure. A
// link at the path is never followed: it is kNoFile with link set.
fileHandle openAppend(const std::filesystem::path& file, bool& link) noexcept;
// Removes the link at path itself, never what it points to; false when path is no link or it
// cannot be removed.
[[nodiscard]] bool removeLink(const std::filesystem::path& file) noexcept;
void closeFile(fileHandle f) noexcept;
// One append of data at the end of the file, whatever other writers appended meanwhile: the
// number of bytes written (fewer on a full disk), or -1. An interrupted call is retried.
int64_t appendOnce(fileHandle f, std::string_view data) noexcept;
[[nodiscard]] bool infoOf(fileHandle f, fileInfo& out) noexcept;
// Of the entry at the path itself: a link is not followed.
[[nodiscard]] bool infoOf(const std::filesystem::path& file, fileInfo& out) noexcept;
// Renames from to to, replacing a file at to.
[[nodiscard]] bool renameFile(const std::filesystem::path& from,
                              const std::filesystem::path& to) noexcept;

// Appends lines to one file, kept open between lines; several processes may append to the same
// file. A file larger than kRotateSize moves to the same name with ".1" first, and a file
// removed or replaced underneath (by rotation in another process, or by hand) is followed.
// Rotation happens under a lock on a file beside the log (".lock" appended), shared by every
// process. A link at the path is replaced by a regular file, never written through.
// Every failure only loses the file copy of a line. Not synchronised: the log's lock is.
class appender {
 public:
  explicit appender(std::filesystem::path file);
  ~appender();
  appender(const appender&) = delete;
  appender& operator=(const appender&) = delete;

  // Appends line and a newline in one write. sec is the line's time in whole seconds: a new
  // second is one of the moments the path is looked at again.
  void Append(std::string_view line, int64_t sec) noexcept;

  // Whether a link at the path was replaced by a regular file since the last call.
  [[nodiscard]] bool TakeReplacedLink() noexcept { return std::exchange(replacedLink_, false); }

 private:
  void follow() noexcept;
  void rotate() noexcept;
  void open() noexcept;
  void close() noexcept;
  bool held(const fileInfo& at) const { return at.dev == dev_ && at.ino == ino_; }
  void put(std::string_view data) noexcept;

  const std::filesystem::path file_, old_, lock_;
  fileHandle f_ = kNoFile;
  uint64_t dev_ = 0, ino_ = 0;
  uint64_t size_ = 0;       // of the held file, as of the last look plus our own appends
  int64_t checkedSec_ = 0;  // the second of the last look at the path
  int sinceCheck_ = 0;      // lines appended since then
  std::string unchecked_;   // those lines, to write again if their file lost its name
  bool cut_ = false;        // the held file ends in a fragment of ours ...
  uint64_t cutEnd_ = 0;     // ... at this size
  std::string scratch_;
  bool replacedLink_ = false;
};

}  // namespace brellox::diagnostics
