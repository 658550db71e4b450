#pragma once
// The pairing store keeps one secret per paired browser profile.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::pairing {

class Store {
 public:
  virtual ~Store() = default;
  // Declared for completeness; nothing in the companion removes a single pairing.
  [[nodiscard]] virtual Result<void> Delete(std::string_view profile) = 0;
  // Removes every pairing; a store that holds nothing is success.
  [[nodiscard]] virtual Result<void> DeleteAll() = 0;
  // The secret text, or the error "pairing: not found".
  [[nodiscard]] virtual Result<std::string> Get(std::string_view profile) = 0;
  // Stores the secret, replacing any earlier one for that profile.
  [[nodiscard]] virtual Result<void> Put(std::string_view profile, std::string_view secret) = 0;
};

}  // namespace brellox::pairing
