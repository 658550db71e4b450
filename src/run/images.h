#pragma once
// The images attached to a turn or text run, checked and normalised before anything else.

#include <cstddef>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/json.h"

namespace brellox::run {

inline constexpr size_t kMaxImages = 14;
inline constexpr size_t kMaxImageBytes = 33554432;  // 32 MiB decoded

// An image as it arrives in a request: {"media_type", "data"}.
struct ImageIn {
  std::string MediaType{};
  std::string Data{};
};

// Reads the request's JSON shape; missing keys stay empty (Images rejects them).
void from_json(const json& j, ImageIn& img);

// The images in request order, their data as padded standard Base64, or a coded error:
// "turn_too_large" for too many or too big, "bad_request" for a wrong type or bad data.
[[nodiscard]] brellox::Result<std::vector<agent::Image>> Images(const std::vector<ImageIn>& in);

}  // namespace brellox::run
