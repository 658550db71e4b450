#pragma once
// The diagnostic log: a bounded list of recent lines in memory and an append-only file that
// survives the process. Every line is redacted first, so neither carries a secret.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log_func.h"
#include "base/time.h"

namespace brellox::diagnostics {

namespace fs = std::filesystem;

// How components receive the log: one call, one line.
using brellox::LogFunc;

inline constexpr size_t kMaxLines = 200;
inline constexpr size_t kMaxMessage = 600;       // bytes of message kept after redaction
inline constexpr uint64_t kRotateSize = 524288;  // a larger file moves to ".1" first

// Removes tokens, keys, passwords, e-mail addresses, long opaque strings, URL queries and the
// user's home folder, and caps the length.
std::string Redact(std::string_view text);
// As Redact, with the home folder given (empty: none known).
std::string Redact(std::string_view text, std::string_view home);

class appender;

class Log {
 public:
  struct Options {
    std::function<Time()> Now;        // the system clock when empty
    std::optional<std::string> Home;  // the user's home folder, read once, when absent
  };

  // file empty: memory only.
  explicit Log(fs::path file, Options opts = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Formats, redacts and records one line. Never fails the caller.
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) noexcept {
    try {
      fmt::memory_buffer buf;  // a typical message fits its inline room
      fmt::format_to(fmt::appender(buf), f, std::forward<Args>(args)...);
      Print(std::string_view(buf.data(), buf.size()));
    } catch (...) {
      // A message that cannot be built is lost; the caller goes on.
    }
  }

  // Records one line of already formatted text.
  void Print(std::string_view message) noexcept;

  // The recent lines, oldest first: the last n when 0 < n < number held, else all of them.
  std::vector<std::string> Lines(int n) const;

  // This log as a log function; the log must outlive it.
  LogFunc Func();

  const fs::path& File() const { return file_; }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  const fs::path file_;
  std::unique_ptr<appender> out_;  // the file kept open between lines; under mu_
  const std::function<Time()> now_;
  const std::string home_;
};

// A log with that file and the system clock.
std::shared_ptr<Log> New(fs::path path);

}  // namespace brellox::diagnostics
