#pragma once
// The JSON rules of the companion. Wire: compact, no HTML escaping, map keys in byte order
// (json) or record order (ordered_json), U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// Files: two-space indentation with "<", ">" and "&" escaped as well.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brellox {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string MarshalWire(const json& v);
std::string MarshalWire(const ordered_json& v);
std::string MarshalFile(const json& v);
std::string MarshalFile(const ordered_json& v);

// Parses JSON text; the error names what is wrong in the parser's words.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);

// Escapes a string the way the wire writer does, with its quotes.
std::string QuoteJSON(std::string_view s);

}  // namespace brellox
