// Where the system has no DPAPI, the pairing files are sealed with AES-256-GCM under a per-user
// key kept in the Secret Service when one answers, else in a key file beside the pairings.

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

#include "pairing/seal.h"
#include "paths/paths.h"

namespace brellox::pairing {
namespace {

// Which source seals new files is settled on first use, not when the store is made: asking the
// Secret Service whether it answers costs a bus round trip that the first answer of the port
// (hello, which only reads pairings) never needs.
struct keys {
  std::shared_ptr<KeySource> file;
  std::shared_ptr<KeySource> service;  // null where there is none

  struct choice {
    std::once_flag once;
    Backend backend = Backend::Auto;
    LogFunc log;
    std::shared_ptr<KeySource> use;
  };
  std::shared_ptr<choice> chosen = std::make_shared<choice>();

  std::shared_ptr<KeySource> of(KeyKind kind) const {
    return kind == KeyKind::KeyFile ? file : service;
  }
  // The source that seals new files.
  std::shared_ptr<KeySource> use() const;
};

bool serviceAnswers() {
#if defined(__linux__)
  return SecretServiceAnswers();
#else
  return false;
#endif
}

std::shared_ptr<KeySource> serviceKey() {
#if defined(__linux__)
  return NewSecretServiceKey();
#else
  return nullptr;
#endif
}

std::shared_ptr<KeySource> keys::use() const {
  std::call_once(chosen->once, [this] {
    Backend b = chosen->backend;
    if (b == Backend::Auto) {
      b = service && serviceAnswers() ? Backend::SecretService : Backend::KeyFile;
    }
    chosen->use = b == Backend::SecretService && service ? service : file;
    if (chosen->log) {
      chosen->log("pairing: secrets are sealed with " + chosen->use->Describe());
    }
  });
  return chosen->use;
}

// A keyring that answers may still refuse to keep a key (locked, no default collection, an
// unlock prompt dismissed, no display to prompt on): the file is then sealed under the key file,
// which it names, so that pairing still works and the file still opens later.
Result<std::string> sealWith(const keys& k, const LogFunc& log, std::string_view profile,
                             std::string_view plain) {
  std::shared_ptr<KeySource> source = k.use();
  auto key = source->Load(true);
  if (!key && source != k.file) {
    if (log) {
      log(key.error().Text() + "; sealing with " + k.file->Describe() + " instead");
    }
    source = k.file;
    key = source->Load(true);
  }
  if (!key) {
    return std::unexpected(key.error());
  }
  auto sealed = Seal(*key, source->Kind(), profile, plain);
  OPENSSL_cleanse(key->data(), key->size());
  return sealed;
}

Result<std::string> openWith(const keys& k, std::string_view profile, std::string_view sealed) {
  auto kind = SealedKind(sealed);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  auto source = k.of(*kind);
  if (!source) {
    return Fail("pairing: the key of this pairing file is kept where this system has no access");
  }
  auto key = source->Load(false);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto plain = Unseal(*key, profile, sealed);
  OPENSSL_cleanse(key->data(), key->size());
  return plain;
}

Result<void> forgetWith(const keys& k) {
  BRELLOX_TRY(k.file->Remove());
  if (auto use = k.use(); use != k.file) {
    return use->Remove();
  }
  return {};
}

}  // namespace

fs::path KeyFilePath(const fs::path& dir) {
  return dir.parent_path() / "pairing.key";
}

std::unique_ptr<FileStore> NewSealedStore(fs::path dir, Backend backend, const LogFunc& log) {
  keys k;
  k.file = NewKeyFile(KeyFilePath(dir), log);
  k.service = serviceKey();
  k.chosen->backend = backend;
  k.chosen->log = log;
  auto s = std::make_unique<FileStore>();
  s->Dir = std::move(dir);
  s->protect = [k, log](std::string_view profile, std::string_view plain) {
    return sealWith(k, log, profile, plain);
  };
  s->open = [k](std::string_view profile, std::string_view sealed) {
    return openWith(k, profile, sealed);
  };
  s->forget = [k] { return forgetWith(k); };
  return s;
}

std::unique_ptr<FileStore> Default(const LogFunc& log) {
  return NewSealedStore(paths::PairingsDir(), Backend::Auto, log);
}

}  // namespace brellox::pairing
