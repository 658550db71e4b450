#pragma once
// Pairing files sealed with AES-256-GCM under a per-user key, where the system offers no DPAPI.
//
// A sealed file, version 2:
//   bytes 0-2    "BXP"
//   byte  3      version, 2
//   byte  4      where the key lives (KeyKind)
//   bytes 5-16   nonce, fresh for every file
//   then         the ciphertext (as long as the secret text) and the 16-byte tag
// The associated data is kEntropy followed by the profile id, so a file copied to another
// profile's name does not open. Version 1 files (kEntropy alone) are refused: their profile
// pairs again. Naming the key's home in the file lets a file written under one backend still
// open after the companion has moved to the other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pairing/file_store.h"

namespace brellox::pairing {

enum class KeyKind : uint8_t { SecretService = 1, KeyFile = 2 };

inline constexpr size_t kKeySize = 32;

// Where the per-user key is kept.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual KeyKind Kind() const = 0;
  // For the log line that says how the secrets are protected.
  virtual std::string Describe() const = 0;
  // The key; with create, one is made and kept when there is none yet.
  [[nodiscard]] virtual Result<std::string> Load(bool create) = 0;
  // Forgets the key; none kept is success.
  [[nodiscard]] virtual Result<void> Remove() = 0;
};

// A 0600 file holding the raw key: protection by file permissions only. The file is used only
// when it is a regular file (not a link) owned by the user, with no access for others, holding
// exactly a key; otherwise a loading that may create replaces it with a new key, telling log
// (may be empty).
std::shared_ptr<KeySource> NewKeyFile(fs::path path, LogFunc log = {});

#if defined(__linux__)
// The user's Secret Service (the desktop keyring), reached on the session bus.
std::shared_ptr<KeySource> NewSecretServiceKey();
// True when a Secret Service answers on the session bus.
bool SecretServiceAnswers();
#endif

[[nodiscard]] Result<std::string> Seal(std::string_view key, KeyKind kind, std::string_view profile,
                                       std::string_view plain);
[[nodiscard]] Result<KeyKind> SealedKind(std::string_view sealed);
[[nodiscard]] Result<std::string> Unseal(std::string_view key, std::string_view profile,
                                         std::string_view sealed);

enum class Backend { Auto, SecretService, KeyFile };

// The key file kept beside a pairings folder.
fs::path KeyFilePath(const fs::path& dir);

// A file store in dir whose new files are sealed under the chosen backend's key. Auto takes the
// Secret Service when one answers, else the key file beside dir. log (may be empty) is told once
// which is in use, and again whenever the Secret Service cannot give a key and a file is sealed
// under the key file instead.
[[nodiscard]] std::unique_ptr<FileStore> NewSealedStore(fs::path dir, Backend backend,
                                                        const LogFunc& log);

}  // namespace brellox::pairing
