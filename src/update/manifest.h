#pragma once
// The signed update manifest and its verification against the built-in public key.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/canonical.h"

namespace brellox::update {

// One release file: where it is fetched and its SHA-256 (64 hex digits, either letter case).
struct File {
  std::string URL{};
  std::string SHA256{};
};

struct Manifest {
  std::string Version{};
  // Carried and signed; the companion does not act on it.
  std::string MinExtensionVersion{};
  std::map<std::string, File> Files{};  // keyed by platform, e.g. "linux-amd64"
  std::string Signature{};              // standard Base64 of the 64-byte Ed25519 signature
};

// The manifest fields of a tree read by ParseObject; a member of the wrong type fails.
[[nodiscard]] Result<Manifest> ManifestOf(const Value& tree);

// Reads and proves a manifest: its signature must be a valid Ed25519 signature by pub (32 bytes)
// over the canonical bytes, and its version a version. Parse failures are returned as they are;
// a bad signature fails with "update manifest signature is not valid".
[[nodiscard]] Result<Manifest> Verify(std::string_view text, std::string_view pub);

// A version the companion accepts from a manifest: it parses as a version, and it is a plain
// name, since it becomes the name of an install folder.
bool validVersion(std::string_view v);

// Plain Ed25519 (no pre-hashing, no context).
bool VerifyEd25519(std::string_view pub, std::string_view message, std::string_view sig);

}  // namespace brellox::update
