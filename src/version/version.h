#pragma once
// Dotted version numbers of the CLIs and of the companion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellox::version {

// The parts of a version such as "v2.1.300-beta+7"; nothing when the text is not one.
std::optional<std::vector<int64_t>> Parse(std::string_view text);

// -1, 0 or 1; a missing part counts as 0. An invalid text is smaller than any valid one.
int Compare(std::string_view a, std::string_view b);

// True when v is valid and not smaller than min; any valid v is at least an invalid min.
bool AtLeast(std::string_view v, std::string_view min);

// The first version-like part of a text (two to four dot-separated numbers), or empty.
std::string Find(std::string_view text);

}  // namespace brellox::version
