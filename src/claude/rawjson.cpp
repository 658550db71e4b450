#include "claude/rawjson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace brellox::claude::rawjson {
namespace {

// Deeper nesting than any CLI line has is refused rather than recursed into.
constexpr int kMaxDepth = 512;

const char* skipSpace(const char* p, const char* e) {
  while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
    p++;
  }
  return p;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes that end a plain run inside a string: the quote, the backslash, control bytes.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) {
    t[c] = true;
  }
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// True when one of the 8 bytes of v is a quote, a backslash or a control byte.
bool hasStop(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t x) { return (x - ones) & ~x & highs; };
  uint64_t below20 = (v - ones * 0x20) & ~v & highs;
  return (zeroByte(v ^ (ones * '"')) | zeroByte(v ^ (ones * '\\')) | below20) != 0;
}

// p at the opening quote; returns the position after the closing one, or null.
const char* skipString(const char* p, const char* e) {
  p++;
  while (p < e) {
    // Plain text eight bytes at a time, the rest byte by byte.
    uint64_t v;
    while (e - p >= 8 && (std::memcpy(&v, p, 8), !hasStop(v))) {
      p += 8;
    }
    while (p < e && !kStringStop[static_cast<unsigned char>(*p)]) {
      p++;
    }
    if (p >= e) {
      return nullptr;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      return p + 1;
    }
    if (c < 0x20) {
      return nullptr;
    }
    if (++p >= e) {
      return nullptr;
    }
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p++;
        break;
      case 'u':
        if (e - p < 5 || !isHex(p[1]) || !isHex(p[2]) || !isHex(p[3]) || !isHex(p[4])) {
          return nullptr;
        }
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

const char* skipDigits(const char* p, const char* e) {
  while (p < e && *p >= '0' && *p <= '9') {
    p++;
  }
  return p;
}

const char* skipNumber(const char* p, const char* e) {
  if (p < e && *p == '-') {
    p++;
  }
  if (p >= e) {
    return nullptr;
  }
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    p = skipDigits(p, e);
  } else {
    return nullptr;
  }
  if (p < e && *p == '.') {
    const char* d = skipDigits(p + 1, e);
    if (d == p + 1) {
      return nullptr;
    }
    p = d;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < e && (*p == '+' || *p == '-')) {
      p++;
    }
    const char* d = skipDigits(p, e);
    if (d == p) {
      return nullptr;
    }
    p = d;
  }
  return p;
}

const char* skipLiteral(const char* p, const char* e, std::string_view lit) {
  if (static_cast<size_t>(e - p) < lit.size() || std::string_view(p, lit.size()) != lit) {
    return nullptr;
  }
  return p + lit.size();
}

const char* skipValue(const char* p, const char* e, int depth);

// p at "{" or "["; onMember gets each key's text (with quotes) and value text.
template <class F>
const char* skipContainer(const char* p, const char* e, int depth, F&& onMember) {
  if (depth > kMaxDepth) {
    return nullptr;
  }
  const bool object = *p == '{';
  const char close = object ? '}' : ']';
  p = skipSpace(p + 1, e);
  if (p < e && *p == close) {
    return p + 1;
  }
  while (true) {
    const char* key = nullptr;
    const char* keyEnd = nullptr;
    if (object) {
      if (p >= e || *p != '"') {
        return nullptr;
      }
      key = p;
      p = keyEnd = skipString(p, e);
      if (p == nullptr) {
        return nullptr;
      }
      p = skipSpace(p, e);
      if (p >= e || *p != ':') {
        return nullptr;
      }
      p = skipSpace(p + 1, e);
    }
    const char* v = p;
    p = skipValue(p, e, depth + 1);
    if (p == nullptr) {
      return nullptr;
    }
    onMember(key, keyEnd, v, p);
    p = skipSpace(p, e);
    if (p >= e) {
      return nullptr;
    }
    if (*p == close) {
      return p + 1;
    }
    if (*p != ',') {
      return nullptr;
    }
    p = skipSpace(p + 1, e);
  }
}

const char* skipValue(const char* p, const char* e, int depth) {
  if (p >= e) {
    return nullptr;
  }
  switch (*p) {
    case '"':
      return skipString(p, e);
    case '{':
    case '[':
      return skipContainer(p, e, depth, [](const char*, const char*, const char*, const char*) {});
    case 't':
      return skipLiteral(p, e, "true");
    case 'f':
      return skipLiteral(p, e, "false");
    case 'n':
      return skipLiteral(p, e, "null");
    default:
      return skipNumber(p, e);
  }
}

// The whole of text is one value of the given opening byte (or any value for 0).
template <class F>
bool scanWhole(std::string_view text, char open, F&& onMember) {
  const char* e = text.data() + text.size();
  const char* p = skipSpace(text.data(), e);
  if (p >= e || (open != 0 && *p != open)) {
    return false;
  }
  if (open == 0) {
    p = skipValue(p, e, 0);
  } else {
    p = skipContainer(p, e, 0, onMember);
  }
  return p != nullptr && skipSpace(p, e) == e;
}

unsigned hexValue(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    v = v << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The content of a valid string literal (quotes included in raw), decoded.
std::string decode(std::string_view raw) {
  std::string_view s = raw.substr(1, raw.size() - 2);
  if (s.find('\\') == std::string_view::npos) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp = hexValue(s.data() + i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          char32_t lo = hexValue(s.data() + i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) {
          cp = kInvalidRune;  // a lone surrogate
        }
        AppendRune(out, cp);
        break;
      }
      default:
        out += c;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace

bool Value::IsNumber() const {
  return !text_.empty() && (text_[0] == '-' || (text_[0] >= '0' && text_[0] <= '9'));
}

std::string Value::String() const {
  return IsString() ? decode(text_) : std::string();
}

double Value::Number() const {
  double d = 0;
  std::from_chars(text_.data(), text_.data() + text_.size(), d);
  return d;
}

int64_t Value::Int() const {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc() && end == text_.data() + text_.size()) {
    return v;
  }
  double d = Number();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
    return d > 0   ? std::numeric_limits<int64_t>::max()
           : d < 0 ? std::numeric_limits<int64_t>::min()
                   : 0;
  }
  return static_cast<int64_t>(d);
}

std::optional<Object> Object::Parse(std::string_view text) {
  Object o;
  o.members_.reserve(8);
  bool ok =
      scanWhole(text, '{', [&o](const char* k, const char* ke, const char* v, const char* ve) {
        if (!o.escapedKeys_ && std::memchr(k, '\\', static_cast<size_t>(ke - k)) != nullptr) {
          o.escapedKeys_ = true;
        }
        o.members_.emplace_back(std::string_view(k + 1, static_cast<size_t>(ke - k - 2)),
                                Value(std::string_view(v, static_cast<size_t>(ve - v))));
      });
  if (!ok) {
    return std::nullopt;
  }
  return o;
}

std::string Object::Key(std::string_view raw) {
  return decode(std::string_view(raw.data() - 1, raw.size() + 2));
}

std::optional<Value> Object::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    // Keys are compared decoded; one with an escape is rare enough to decode each time.
    if (it->first == key || (escapedKeys_ && Key(it->first) == key)) {
      return it->second;
    }
  }
  return std::nullopt;
}

std::optional<Value> Object::Get(std::string_view key) const {
  auto v = Find(key);
  if (v && v->IsNull()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::vector<Value>> Elements(std::string_view text) {
  std::vector<Value> out;
  bool ok = scanWhole(text, '[', [&out](const char*, const char*, const char* v, const char* ve) {
    out.emplace_back(std::string_view(v, static_cast<size_t>(ve - v)));
  });
  if (!ok) {
    return std::nullopt;
  }
  return out;
}

bool Valid(std::string_view text) {
  return scanWhole(text, 0, [](const char*, const char*, const char*, const char*) {});
}

}  // namespace brellox::claude::rawjson
