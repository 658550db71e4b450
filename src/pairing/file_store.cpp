#include "pairing/file_store.h"

#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "pairing/pairing.h"

namespace brellox::pairing {

const Error& ErrNotFound() {
  static const Error e("pairing: not found");
  return e;
}

namespace {
std::unexpected<Error> badProfile() {
  return Fail("pairing: bad profile id");
}
}  // namespace

// Every operation checks the id before a path is built from it: a valid id has no separator
// and no dot, so it names a file directly in Dir.

Result<std::string> FileStore::Get(std::string_view profile) {
  if (!ValidProfile(profile)) {
    return std::unexpected(ErrNotFound());
  }
  auto data = ReadFile(Dir / profile);
  if (!data) {
    if (IsNotExist(data.error())) {
      return std::unexpected(ErrNotFound());
    }
    return std::unexpected(data.error());
  }
  if (!open) {
    return Fail("pairing: store has no unprotect function");
  }
  auto plain = open(profile, *data);
  if (!plain) {
    return std::unexpected(plain.error());
  }
  std::string_view secret = TrimSpace(*plain);
  if (secret.empty()) {
    return std::unexpected(ErrNotFound());
  }
  return std::string(secret);
}

Result<void> FileStore::Put(std::string_view profile, std::string_view secret) {
  if (!ValidProfile(profile)) {
    return badProfile();
  }
  BRELLOX_TRY(decode32(secret));
  BRELLOX_TRY(MakePrivateDirs(Dir));
  if (!protect) {
    return Fail("pairing: store has no protect function");
  }
  auto sealed = protect(profile, secret);
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  // A failed write or rename removes the temporary file, so the folder never fills with
  // leftovers and an earlier pairing of the profile stays as it was.
  return AtomicWriteFile(Dir / profile, *sealed, ".pair-",
                         fs::perms::owner_read | fs::perms::owner_write);
}

Result<void> FileStore::Delete(std::string_view profile) {
  if (!ValidProfile(profile)) {
    return badProfile();
  }
  std::error_code ec;
  fs::remove(Dir / profile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(PathError("remove", Dir / profile, ec));
  }
  return {};
}

Result<void> FileStore::DeleteAll() {
  BRELLOX_TRY(RemoveAll(Dir));
  if (forget) {
    return forget();
  }
  return {};
}

}  // namespace brellox::pairing
