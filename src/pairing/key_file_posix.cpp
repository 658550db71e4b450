// The key-file backend: the raw key in a 0600 file. This protects the secrets by file
// permissions only: anyone who can read the user's files can read the pairings.
//
// The file is trusted only when it is a regular file opened without following a link, owned by
// the user, with no access for group or others, and exactly one key long. Anything else is
// unusable: pairings sealed with it could not be read anyway (or were open to others), so the
// next Put logs it and starts a new key instead of failing for good. Get never replaces a key.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/files.h"
#include "base/owner.h"
#include "base/random.h"
#include "pairing/seal.h"

namespace brellox::pairing {
namespace {

// The prefix of a new key's temporary name in the key's folder.
constexpr std::string_view kKeyTemp = ".pairing.key-";

// Closes a descriptor on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class keyFile : public KeySource {
 public:
  keyFile(fs::path path, LogFunc log) : path_(std::move(path)), log_(std::move(log)) {}

  KeyKind Kind() const override { return KeyKind::KeyFile; }

  std::string Describe() const override {
    return "a key in " + path_.string() + " (protected by file permissions only)";
  }

  Result<std::string> Load(bool create) override {
    std::string why;
    auto key = read(&why);
    if (key || !create) {
      return key;
    }
    if (IsNotExist(key.error())) {
      BRELLOX_TRY(make());
      return read(&why);
    }
    if (why.empty()) {
      return key;  // an error reading it, not a bad key: leave it alone
    }
    return replace();
  }

  Result<void> Remove() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PathError("remove", path_, errno));
    }
    return {};
  }

 private:
  // The key. When the file is there but unusable, why says how (and the error says so too).
  Result<std::string> read(std::string* why) const {
    why->clear();
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ELOOP) {
        *why = "is a symbolic link";
        return unusable(*why);
      }
      return std::unexpected(PathError("open", path_, e));
    }
    fdCloser closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      return std::unexpected(PathError("stat", path_, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      *why = "is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      *why = "belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
      *why = fmt::format("is open to other users (mode {:o})", st.st_mode & 0777);
    } else if (static_cast<size_t>(st.st_size) != kKeySize) {
      *why = fmt::format("holds {} bytes instead of {}", st.st_size, kKeySize);
    }
    if (!why->empty()) {
      return unusable(*why);
    }
    std::string key(kKeySize, '\0');
    size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        int e = errno;
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(PathError("read", path_, e));
      }
      if (n == 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got != key.size()) {
      OPENSSL_cleanse(key.data(), key.size());
      *why = "was cut short";
      return unusable(*why);
    }
    return key;
  }

  std::unexpected<Error> unusable(std::string_view why) const {
    return Failf("pairing: key file {} is damaged: it {}", path_.string(), why);
  }

  // Replaces an unusable key file. Companions doing this at once take turns on a lock of the
  // key's folder, and each looks again under it, so only the first starts a new key and the
  // rest use that one.
  Result<std::string> replace() const {
    fs::path dir = path_.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      return std::unexpected(PathError("open", dir, errno));
    }
    fdCloser closer(dfd);  // closing releases the lock
    int rc;
    do {
      rc = ::flock(dfd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(PathError("lock", dir, errno));
    }
    std::string why;
    auto key = read(&why);
    if (key || (why.empty() && !IsNotExist(key.error()))) {
      return key;
    }
    if (!why.empty()) {
      if (log_) {
        log_(
            fmt::format("pairing: key file {} {}; starting a new key (profiles paired with the "
                        "old one pair again)",
                        path_.string(), why));
      }
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(PathError("remove", path_, errno));
      }
    }
    BRELLOX_TRY(make());
    return read(&why);
  }

  // Writes a fresh key under a temporary name and links it into place: link never replaces an
  // existing key, so two companions making the first key at once agree on one of them.
  Result<void> make() const {
    BRELLOX_TRY(MakePrivateDirs(path_.parent_path()));
    auto key = RandomBytes(kKeySize);
    if (!key) {
      return std::unexpected(key.error());
    }
    // A key temporary of a companion killed midway holds a raw key: it goes first.
    (void)SweepLeftovers(path_.parent_path(), kKeyTemp);
    auto name = OwnedName(kKeyTemp);
    if (!name) {
      return std::unexpected(name.error());
    }
    fs::path tmp = path_.parent_path() / *name;
    auto w = writeNew(tmp, *key);
    OPENSSL_cleanse(key->data(), key->size());
    if (!w) {
      ::unlink(tmp.c_str());
      return w;
    }
    int rc = ::link(tmp.c_str(), path_.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && e != EEXIST) {
      return std::unexpected(PathError("link", path_, e));
    }
    return {};
  }

  static Result<void> writeNew(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(PathError("open", path, errno));
    }
    ::fchmod(fd, 0600);
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(PathError("write", path, e));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    // The key must be on disk before any file sealed with it is.
    int synced = ::fsync(fd);
    int e = errno;
    if (::close(fd) != 0 && synced == 0) {
      synced = -1;
      e = errno;
    }
    if (synced != 0) {
      return std::unexpected(PathError("close", path, e));
    }
    return {};
  }

  fs::path path_;
  LogFunc log_;
};

}  // namespace

std::shared_ptr<KeySource> NewKeyFile(fs::path path, LogFunc log) {
  return std::make_shared<keyFile>(std::move(path), std::move(log));
}

}  // namespace brellox::pairing
