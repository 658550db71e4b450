/*
 * Looks up one process variable, keeping unset (nullopt) apart from set but empty.
 */
#include <cstdlib>

#include "proc/env.h"

namespace brellox::proc::os {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace brellox::proc::os
