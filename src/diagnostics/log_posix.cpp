#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics/append.h"

namespace brellox::diagnostics {
namespace {

void fill(const struct stat& st, fileInfo& out) {
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.links = static_cast<uint64_t>(st.st_nlink);
  out.size = static_cast<uint64_t>(st.st_size);
}

}  // namespace

fileHandle openAppend(const std::filesystem::path& file, bool& link) noexcept {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  link = fd < 0 && errno == ELOOP;
  return fd < 0 ? kNoFile : fd;
}

bool removeLink(const std::filesystem::path& file) noexcept {
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) == 0;
}

void closeFile(fileHandle f) noexcept {
  ::close(static_cast<int>(f));
}

// O_APPEND places each write at the end under the file's lock, so a line is never split by
// another process's write.
int64_t appendOnce(fileHandle f, std::string_view data) noexcept {
  ssize_t n;
  do {
    n = ::write(static_cast<int>(f), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

bool infoOf(fileHandle f, fileInfo& out) noexcept {
  struct stat st;
  if (::fstat(static_cast<int>(f), &st) != 0) {
    return false;
  }
  fill(st, out);
  return true;
}

bool infoOf(const std::filesystem::path& file, fileInfo& out) noexcept {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    return false;
  }
  fill(st, out);
  return true;
}

bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace brellox::diagnostics
