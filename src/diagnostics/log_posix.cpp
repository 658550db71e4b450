#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "diagnostics/append.h"
#include "diagnostics/log.h"

namespace brellox::diagnostics {

void appendLine(const fs::path& file, std::string_view line) noexcept {
  try {
    if (!MakePrivateDirs(file.parent_path())) {
      return;
    }
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kRotateSize) {
      fs::path old = file;
      old += ".1";
      (void)::rename(file.c_str(), old.c_str());
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return;
    }
    // One write per line, so processes sharing the file never interleave inside a line.
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line).push_back('\n');
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  } catch (...) {
    // Only the file copy of the line is lost.
  }
}

}  // namespace brellox::diagnostics
