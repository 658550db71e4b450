#pragma once
// The pairing store on disk: one protected file per profile, named by the profile id, in a
// private folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_func.h"
#include "pairing/store.h"

namespace brellox::pairing {

namespace fs = std::filesystem;

// Turns the bytes of a profile's file into protected bytes, or back. The profile id is the
// file's name; a protection that can binds the bytes to it, so a file copied to another
// profile's name does not open.
using Transform =
    std::function<Result<std::string>(std::string_view profile, std::string_view bytes)>;
using brellox::LogFunc;

// Mixed into every protection (DPAPI entropy, or the associated data of the sealed files). It
// is not a key: it only ties the files to this program. Files made with one value cannot be
// read with another, so it never changes.
inline constexpr std::string_view kEntropy = "brellox-pairing-file";
static_assert(kEntropy.size() == 20);

// "pairing: not found", compared by identity.
const Error& ErrNotFound();

class FileStore : public Store {
 public:
  fs::path Dir;
  Transform protect;
  Transform open;
  // Removes what DeleteAll must take along besides the folder (a key); may be empty.
  std::function<Result<void>()> forget;

  [[nodiscard]] Result<void> Delete(std::string_view profile) override;
  [[nodiscard]] Result<void> DeleteAll() override;
  [[nodiscard]] Result<std::string> Get(std::string_view profile) override;
  [[nodiscard]] Result<void> Put(std::string_view profile, std::string_view secret) override;
};

#if defined(_WIN32)
// DPAPI for the current user, with kEntropy and no prompt.
[[nodiscard]] Result<std::string> dpapiProtect(std::string_view plain);
[[nodiscard]] Result<std::string> dpapiUnprotect(std::string_view sealed);
// The file store in the pairings folder, protected with DPAPI.
[[nodiscard]] std::unique_ptr<FileStore> newDPAPIStore();
#endif

// The store the companion uses, in the pairings folder. log (may be empty) is told once how the
// secrets are protected (and again should a keyring refuse a key and the key file stand in).
[[nodiscard]] std::unique_ptr<FileStore> Default(const LogFunc& log);

}  // namespace brellox::pairing
