#pragma once
// Secure random bytes and the encodings used on the wire and in files.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox {

[[nodiscard]] Result<std::string> RandomBytes(size_t n);

std::string HexEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

enum class B64 { Std, StdRaw, URL, URLRaw };  // Raw: without "=" padding
std::string Base64Encode(std::string_view bytes, B64 alphabet = B64::Std);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text, B64 alphabet = B64::Std);

}  // namespace brellox
