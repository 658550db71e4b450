#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "diagnostics/append.h"
#include "diagnostics/log.h"

namespace brellox::diagnostics {

appender::~appender() {
  close();
}

void appender::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool appender::open() noexcept {
  try {
    if (!MakePrivateDirs(file_.parent_path())) {
      return false;
    }
  } catch (...) {
    return false;
  }
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    close();
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void appender::Append(std::string_view line) noexcept {
  try {
    struct stat st;
    bool here = ::stat(file_.c_str(), &st) == 0;
    // Ours only while the path still names the file we hold open.
    if (fd_ >= 0 && !(here && st.st_dev == dev_ && st.st_ino == ino_)) {
      close();
    }
    if (here && static_cast<uint64_t>(st.st_size) > kRotateSize) {
      fs::path old = file_;
      old += ".1";
      (void)::rename(file_.c_str(), old.c_str());
      close();
    }
    if (fd_ < 0 && !open()) {
      return;
    }
    // One write per line, so processes sharing the file never interleave inside a line.
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line).push_back('\n');
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
  } catch (...) {
    // Only the file copy of the line is lost.
  }
}

}  // namespace brellox::diagnostics
