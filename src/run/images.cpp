/*
 * Turns the images of a request into the form the agent adapters take. JSON conversion is lenient
 * and leaves unusable members empty; Images then enforces count, type, encoding and size, and
 * stops at the first failure.
 */
#include "run/images.h"

#include <array>
#include <string_view>

#include "base/random.h"
#include "base/text.h"
#include "perr/perr.h"

namespace brellox::run {
namespace {

constexpr std::array<std::string_view, 4> kMediaTypes = {"image/jpeg", "image/png", "image/webp",
                                                         "image/gif"};

// The match is exact and case-sensitive, so "IMAGE/PNG" is refused.
bool knownType(std::string_view t) {
  for (auto k : kMediaTypes) {
    if (t == k) {
      return true;
    }
  }
  return false;
}

std::string stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

}  // namespace

void from_json(const json& j, ImageIn& img) {
  // An array element that is not an object becomes an empty image instead of throwing, so Images
  // can refuse it with a coded error.
  if (!j.is_object()) {
    img = ImageIn{};
    return;
  }
  img.MediaType = stringMember(j, "media_type");
  img.Data = stringMember(j, "data");
}

brellox::Result<std::vector<agent::Image>> Images(const std::vector<ImageIn>& in) {
  if (in.size() > kMaxImages) {
    return std::unexpected(perr::Newf("turn_too_large", "{} images", in.size()));
  }
  std::vector<agent::Image> out;
  out.reserve(in.size());
  for (const auto& img : in) {
    if (!knownType(img.MediaType) || img.Data.empty()) {
      return std::unexpected(perr::Newf("bad_request", "image"));
    }
    auto bytes = Base64Decode(img.Data, B64::Std);
    const bool padded = bytes.has_value();
    if (!padded) {
      // Covers missing and surplus padding: "aGVsbG8" and "aGVsbG8==" both decode here and are
      // encoded again as "aGVsbG8=".
      bytes = Base64Decode(TrimRight(img.Data, "="), B64::StdRaw);
      if (!bytes) {
        return std::unexpected(perr::Newf("bad_request", "image data is not base64"));
      }
    }
    if (bytes->size() > kMaxImageBytes) {
      return std::unexpected(
          perr::Newf("turn_too_large", "an image is over {} bytes", kMaxImageBytes));
    }
    // Adapters always get padded standard Base64.
    out.push_back(agent::Image{img.MediaType, padded ? img.Data : Base64Encode(*bytes, B64::Std)});
  }
  return out;
}

}  // namespace brellox::run
