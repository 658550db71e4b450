#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "proc/lock.h"

namespace brellox::proc {

// flock rather than a byte-range lock: it belongs to the open file, so two opens in one process
// exclude each other as they do across processes, and closing one file never drops another's.
Result<Lock> TryLock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return Lock();
  }
  return Lock(fd, path);
}

}  // namespace brellox::proc
