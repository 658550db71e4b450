#pragma once
// The makers' side of the update signature: Ed25519 key pairs and signed manifests, over the
// same canonical bytes the companion verifies.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::signing {

struct KeyPair {
  std::string PrivatePEM;  // PKCS#8 PEM, as "openssl genpkey -algorithm ed25519" writes it
  std::string Public;      // the raw 32 bytes
};

[[nodiscard]] Result<KeyPair> GenerateKey();

// The raw 32-byte public key of a PEM private key.
[[nodiscard]] Result<std::string> PublicKeyOf(std::string_view privatePEM);

// The 64-byte Ed25519 signature of message.
[[nodiscard]] Result<std::string> Sign(std::string_view privatePEM, std::string_view message);

// The manifest with its "signature" set (an earlier one is replaced), written canonically with a
// final line break.
[[nodiscard]] Result<std::string> SignManifest(std::string_view privatePEM,
                                               std::string_view manifest);

}  // namespace brellox::signing
