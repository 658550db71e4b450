#pragma once
// Text helpers: quoting in the %q style, trimming, joining, UTF-8 walking.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brellox {

// Double-quoted text with Go-style escapes for quotes, backslashes and non-printable characters.
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);

// One step of a UTF-8 walk: the code point at s[pos] and its byte length. An invalid or cut
// sequence gives kInvalidRune with length 1.
constexpr char32_t kInvalidRune = 0xFFFD;
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t cp);
bool IsSpaceRune(char32_t cp);

}  // namespace brellox
