#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/owner.h"
#include "base/random.h"

namespace brellox {

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return PathError(op, path, ec.value());
  }
  return Error(std::string(op) + " " + path.string() + ": " + ec.message());
}

namespace {
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error(std::string("write: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

Result<void> AtomicWriteFile(const fs::path& path, std::string_view data, std::string_view prefix,
                             fs::perms perm) {
  fs::path dir = path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  // Temporaries of this kind that a killed process left go first.
  (void)SweepLeftovers(dir, prefix);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    auto name = OwnedName(prefix);
    if (!name) {
      return std::unexpected(name.error());
    }
    tmp = dir / *name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(PathError("open", tmp, errno));
    }
  }
  if (fd < 0) {
    return std::unexpected(PathError("open", tmp, EEXIST));
  }
  auto w = writeAll(fd, data);
  if (!w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Error::Wrap(tmp.string() + ": ", w.error()));
  }
  // On disk before the rename: after a power cut the target holds the old bytes or the new
  // ones, never an empty or partial file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(PathError("sync", tmp, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PathError("close", tmp, e));
  }
  ::chmod(tmp.c_str(), static_cast<mode_t>(perm));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PathError("rename", path, e));
  }
  // And the rename itself, which lives in the folder.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    return std::unexpected(PathError("open", dir, errno));
  }
  // Some file systems cannot sync a folder (EINVAL); there the rename is as durable as it gets.
  int rc = ::fsync(d);
  int e = errno;
  ::close(d);
  if (rc != 0 && e != EINVAL) {
    return std::unexpected(PathError("sync", dir, e));
  }
  return {};
}

Result<void> MakeDirs(const fs::path& path, fs::perms perm) {
  if (path.empty()) {
    return {};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    BRELLOX_TRY(MakeDirs(parent, perm));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", path, errno));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(perm));
  return {};
}

Result<void> MakePrivateDirs(const fs::path& path) {
  return MakeDirs(path, fs::perms::owner_all);
}

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  ::fchmod(fd, 0600);
  auto w = writeAll(fd, data);
  if (::close(fd) != 0 && w) {
    return std::unexpected(PathError("close", path, errno));
  }
  if (!w) {
    return std::unexpected(Error::Wrap(path.string() + ": ", w.error()));
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path PathFromUTF8(std::string_view s) {
  return fs::path(std::string(s));
}

fs::path TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') {
    return t;
  }
  return "/tmp";
}

int OpenForWrite(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace brellox
