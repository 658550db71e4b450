#include "base/json.h"

#include "base/text.h"

namespace brellox {
namespace {

// Only string contents can hold these bytes in JSON text, so a pass over the whole text is safe.
std::string escapeLineSeparators(std::string s) {
  if (s.find("\xE2\x80") == std::string::npos) {
    return s;
  }
  s = ReplaceAll(s, "\xE2\x80\xA8", "\\u2028");
  return ReplaceAll(s, "\xE2\x80\xA9", "\\u2029");
}

std::string escapeHTML(std::string s) {
  if (s.find_first_of("<>&") == std::string::npos) {
    return s;
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class J>
std::string wire(const J& v) {
  return escapeLineSeparators(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
std::string file(const J& v) {
  return escapeHTML(
      escapeLineSeparators(v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace)));
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    return Fail(msg);
  }
}

}  // namespace

std::string MarshalWire(const json& v) {
  return wire(v);
}
std::string MarshalWire(const ordered_json& v) {
  return wire(v);
}
std::string MarshalFile(const json& v) {
  return file(v);
}
std::string MarshalFile(const ordered_json& v) {
  return file(v);
}
Result<json> ParseJSON(std::string_view text) {
  return parse<json>(text);
}
Result<ordered_json> ParseOrderedJSON(std::string_view text) {
  return parse<ordered_json>(text);
}

std::string QuoteJSON(std::string_view s) {
  return wire(json(std::string(s)));
}

}  // namespace brellox
