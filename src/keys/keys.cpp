#include "keys/keys.h"

#include "base/random.h"
#include "base/text.h"
#include "keys/keys_config.h"

namespace brellox::keys {

std::string PublicKey() {
  return PublicKeyFrom(kUpdatePublicKeyText);
}

std::string PublicKeyFrom(std::string_view text) {
  auto key = Base64Decode(TrimSpace(text), B64::Std);
  if (!key || key->size() != 32) {
    return {};
  }
  return *key;
}

}  // namespace brellox::keys
