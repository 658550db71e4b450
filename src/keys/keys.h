#pragma once
// The Ed25519 public key that update manifests are signed with. It is built in as standard
// Base64 text (a build setting); a text that does not decode to 32 bytes gives an empty key, and
// then every manifest fails verification.

#include <string>
#include <string_view>

namespace brellox::keys {

// The built-in key: 32 bytes, or empty.
std::string PublicKey();

// The key in a text: white space trimmed, standard Base64 decoded, 32 bytes; or empty.
std::string PublicKeyFrom(std::string_view text);

}  // namespace brellox::keys
