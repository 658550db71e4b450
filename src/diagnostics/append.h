#pragma once
// The file side of the log, one implementation per system.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brellox::diagnostics {

// Appends lines to one file, keeping it open between lines. Before each line one status query
// of the path: a file larger than kRotateSize moves to the same name with ".1" first, and a file
// removed or replaced underneath (by rotation in another process, or by hand) is opened anew.
// Every failure only loses the file copy of the line. Not synchronised: the log's lock is.
class appender {
 public:
  explicit appender(std::filesystem::path file) : file_(std::move(file)) {}
  ~appender();
  appender(const appender&) = delete;
  appender& operator=(const appender&) = delete;

  // Appends line and a newline in one write.
  void Append(std::string_view line) noexcept;

 private:
  bool open() noexcept;
  void close() noexcept;

  std::filesystem::path file_;
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace brellox::diagnostics
