/*
 * Turns dotted version text into lists of numbers and orders them: Compare and AtLeast rest on
 * Parse, while Find only cuts a candidate out of longer text.
 */
#include "version/version.h"

#include <charconv>

#include <re2/re2.h>

#include "base/text.h"

namespace brellox::version {

std::optional<std::vector<int64_t>> Parse(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) {
    s.remove_prefix(1);
  }
  // "2.1.300-beta+7" becomes "2.1.300", so a pre-release compares equal to its release.
  s = s.substr(0, s.find_first_of("-+"));
  if (s.empty()) {
    return std::nullopt;
  }
  std::vector<int64_t> parts;
  while (true) {
    std::string_view part = s.substr(0, s.find('.'));
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Only digits get this far, so what fails here is a number too large for int64_t.
    if (ec != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    parts.push_back(n);
    // No dot follows the last part. "1." goes round again with an empty part and is refused.
    if (part.size() == s.size()) {
      return parts;
    }
    s.remove_prefix(part.size() + 1);
  }
}

int Compare(std::string_view a, std::string_view b) {
  auto va = Parse(a);
  auto vb = Parse(b);
  if (!va || !vb) {
    return va ? 1 : (vb ? -1 : 0);
  }
  for (size_t i = 0; i < std::max(va->size(), vb->size()); i++) {
    int64_t x = i < va->size() ? (*va)[i] : 0;
    int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

bool AtLeast(std::string_view v, std::string_view min) {
  // Two invalid texts compare as 0, so Compare alone would accept an invalid v.
  return Parse(v).has_value() && Compare(v, min) >= 0;
}

std::string Find(std::string_view text) {
  static const RE2 re(R"((\d+(?:\.\d+){1,3}))");
  std::string found;
  if (!RE2::PartialMatch(text, re, &found)) {
    return "";
  }
  return found;
}

}  // namespace brellox::version
