// The key-file backend: the raw key in a 0600 file. This protects the secrets by file
// permissions only: anyone who can read the user's files can read the pairings.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "base/files.h"
#include "base/random.h"
#include "pairing/seal.h"

namespace brellox::pairing {
namespace {

class keyFile : public KeySource {
 public:
  explicit keyFile(fs::path path) : path_(std::move(path)) {}

  KeyKind Kind() const override { return KeyKind::KeyFile; }

  std::string Describe() const override {
    return "a key in " + path_.string() + " (protected by file permissions only)";
  }

  Result<std::string> Load(bool create) override {
    auto key = read();
    if (key || !create || !IsNotExist(key.error())) {
      return key;
    }
    BRELLOX_TRY(make());
    return read();
  }

  Result<void> Remove() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PathError("remove", path_, errno));
    }
    return {};
  }

 private:
  Result<std::string> read() const {
    auto key = ReadFile(path_);
    if (!key) {
      return key;
    }
    if (key->size() != kKeySize) {
      return Failf("pairing: key file {} is damaged", path_.string());
    }
    return key;
  }

  // Writes a fresh key under a temporary name and links it into place: link never replaces an
  // existing key, so two companions making the first key at once agree on one of them.
  Result<void> make() const {
    BRELLOX_TRY(MakePrivateDirs(path_.parent_path()));
    auto key = RandomBytes(kKeySize);
    if (!key) {
      return std::unexpected(key.error());
    }
    auto rnd = RandomBytes(8);
    if (!rnd) {
      return std::unexpected(rnd.error());
    }
    fs::path tmp = path_.parent_path() / (".pairing.key-" + HexEncode(*rnd));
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
};

}  // namespace

std::shared_ptr<KeySource> NewKeyFile(fs::path path) {
  return std::make_shared<keyFile>(std::move(path));
}

}  // namespace brellox::pairing
