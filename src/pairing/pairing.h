#pragma once
// The pairing operations of the handshake: profile ids, secrets, challenges and their MACs,
// and the account text shown in the confirmation dialog.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::pairing {

// 16 to 64 letters, digits, "_" and "-". A valid id is also a safe file name.
bool ValidProfile(std::string_view id);

// The 32 bytes of an unpadded Base64url secret or challenge: "not base64url", the decoder's
// error, or "not 32 bytes".
[[nodiscard]] Result<std::string> decode32(std::string_view text);

// 32 fresh random bytes as unpadded Base64url (43 characters).
[[nodiscard]] Result<std::string> NewChallenge();

// HMAC-SHA-256 keyed with the secret's bytes over the challenge's bytes, as unpadded Base64url.
[[nodiscard]] Result<std::string> MAC(std::string_view secret, std::string_view challenge);

// True only when mac (trailing "=" ignored) is the MAC of the challenge; compared in constant time.
bool Verify(std::string_view secret, std::string_view challenge, std::string_view mac);

// The account name made safe for one line of dialog text: C0 controls and line separators become
// spaces, C1 controls and invisible format characters (bidirectional overrides, zero-width
// characters) are dropped, the ends are trimmed, and at most 254 code points are kept.
std::string CleanUser(std::string_view text);

}  // namespace brellox::pairing
