#pragma once
// The system's crypto for the handshake MAC: OpenSSL on POSIX, the Windows CNG library there.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::pairing {

// The 32 bytes of HMAC-SHA-256 over data, keyed with key.
[[nodiscard]] Result<std::string> hmacSHA256(std::string_view key, std::string_view data);

// a == b in time that depends only on the length, which the caller has already compared.
bool equalConstantTime(std::string_view a, std::string_view b);

// Overwrites secret bytes in a way the compiler keeps.
void wipe(std::string& s);

}  // namespace brellox::pairing
