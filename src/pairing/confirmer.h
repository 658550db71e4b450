#pragma once
// Asks the person at the computer whether a browser profile may pair.

#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace brellox::pairing {

class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // True when the person allowed the pairing; an error when the question could not be asked.
  [[nodiscard]] virtual Result<bool> Confirm(const Token& token, std::string_view user) = 0;
};

}  // namespace brellox::pairing
