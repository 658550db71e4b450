#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/lock.h"

namespace brellox {

namespace {

// flock rather than a byte-range lock: it belongs to the open file, so two opens in one process
// exclude each other as they do across processes, and closing one file never drops another's.
// The descriptor holding the lock, -1 when it is held elsewhere (without waiting only).
Result<int> lockFd(const fs::path& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  int r;
  do {
    r = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    if (!wait) {
      return -1;
    }
    return std::unexpected(PathError("lock", path, e));
  }
  return fd;
}

}  // namespace

Result<FileLock> TryLockFile(const fs::path& path) {
  BRELLOX_ASSIGN_OR_RETURN(int fd, lockFd(path, false));
  if (fd < 0) {
    return FileLock();
  }
  return FileLock(fd, path);
}

Result<FileLock> LockFile(const fs::path& path) {
  BRELLOX_ASSIGN_OR_RETURN(int fd, lockFd(path, true));
  return FileLock(fd, path);
}

}  // namespace brellox
