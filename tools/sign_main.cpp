// brellox-sign: the makers' tool for signed companion releases.
//
//   brellox-sign keygen KEY_FILE
//       makes an Ed25519 key pair, writes the private key to KEY_FILE (0600, never over an
//       existing file) and prints the public key: the value of BRELLOX_UPDATE_PUBLIC_KEY.
//   brellox-sign pubkey KEY_FILE
//   brellox-sign release KEY_FILE VERSION MIN_EXTENSION_VERSION [PLATFORM URL FILE]...
//       prints a signed manifest naming, per platform (such as "windows-amd64"), the URL the
//       release file is published at and the SHA-256 of its local copy FILE.
//   brellox-sign sign KEY_FILE MANIFEST
//       prints MANIFEST signed (an earlier signature is replaced).
//   brellox-sign verify PUBLIC_KEY MANIFEST
//       checks a signed manifest the way the companion does and prints its version.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "install/sha256.h"
#include "keys/keys.h"
#include "signing.h"
#include "update/canonical.h"
#include "update/manifest.h"

namespace brellox::signing {
namespace {

constexpr const char* kUsage =
    "usage: brellox-sign keygen KEY_FILE\n"
    "       brellox-sign pubkey KEY_FILE\n"
    "       brellox-sign release KEY_FILE VERSION MIN_EXTENSION_VERSION [PLATFORM URL FILE]...\n"
    "       brellox-sign sign KEY_FILE MANIFEST\n"
    "       brellox-sign verify PUBLIC_KEY MANIFEST\n";

const Error& errUsage() {
  static const Error e("usage");
  return e;
}

Result<void> writeNewPrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(PathError("create", path, errno));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(PathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(PathError("close", path, errno));
  }
  return {};
}

Result<std::string> fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failf("cannot open {}", path);
  }
  install::Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) {
    return Failf("cannot read {}", path);
  }
  return h.HexSum();
}

Result<std::string> release(const std::vector<std::string>& a) {
  BRELLOX_ASSIGN_OR_RETURN(std::string pem, ReadFile(a[0]));
  update::Value files;
  files.kind = update::Value::Kind::Object;
  for (size_t i = 3; i + 2 < a.size(); i += 3) {
    BRELLOX_ASSIGN_OR_RETURN(std::string sum, fileSha256(a[i + 2]));
    update::Value f;
    f.kind = update::Value::Kind::Object;
    f.Set("url", update::Value::String(a[i + 1]));
    f.Set("sha256", update::Value::String(sum));
    files.Set(a[i], std::move(f));
  }
  update::Value m;
  m.kind = update::Value::Kind::Object;
  m.Set("version", update::Value::String(a[1]));
  m.Set("minExtensionVersion", update::Value::String(a[2]));
  m.Set("files", std::move(files));
  return SignManifest(pem, update::WriteCanonical(m));
}

Result<std::string> run(const std::string& cmd, const std::vector<std::string>& a) {
  if (cmd == "keygen" && a.size() == 1) {
    BRELLOX_ASSIGN_OR_RETURN(KeyPair kp, GenerateKey());
    BRELLOX_TRY(writeNewPrivateFile(a[0], kp.PrivatePEM));
    return Base64Encode(kp.Public, B64::Std) + "\n";
  }
  if (cmd == "pubkey" && a.size() == 1) {
    BRELLOX_ASSIGN_OR_RETURN(std::string pem, ReadFile(a[0]));
    BRELLOX_ASSIGN_OR_RETURN(std::string pub, PublicKeyOf(pem));
    return Base64Encode(pub, B64::Std) + "\n";
  }
  if (cmd == "release" && a.size() >= 3 && (a.size() - 3) % 3 == 0) {
    return release(a);
  }
  if (cmd == "sign" && a.size() == 2) {
    BRELLOX_ASSIGN_OR_RETURN(std::string pem, ReadFile(a[0]));
    BRELLOX_ASSIGN_OR_RETURN(std::string text, ReadFile(a[1]));
    return SignManifest(pem, text);
  }
  if (cmd == "verify" && a.size() == 2) {
    std::string pub = keys::PublicKeyFrom(a[0]);
    if (pub.empty()) {
      return Fail("the public key is not 32 bytes of standard Base64");
    }
    BRELLOX_ASSIGN_OR_RETURN(std::string text, ReadFile(a[1]));
    BRELLOX_ASSIGN_OR_RETURN(update::Manifest m, update::Verify(text, pub));
    return m.Version + "\n";
  }
  return std::unexpected(errUsage());
}

}  // namespace
}  // namespace brellox::signing

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(brellox::signing::kUsage, stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  auto out = brellox::signing::run(argv[1], args);
  if (!out) {
    if (out.error().Is(brellox::signing::errUsage())) {
      std::fputs(brellox::signing::kUsage, stderr);
      return 2;
    }
    std::fprintf(stderr, "brellox-sign: %s\n", out.error().Text().c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
