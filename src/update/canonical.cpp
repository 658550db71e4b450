#include "update/canonical.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::update {
namespace {

// Deep enough for any manifest; bounds the parser's recursion on hostile input.
constexpr int kMaxDepth = 256;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Document() {
    skipSpace();
    if (pos_ >= s_.size()) {
      return bad("");
    }
    if (s_[pos_] != '{') {
      if (std::string_view("[\"-0123456789tfn").find(s_[pos_]) == std::string_view::npos) {
        return bad("looking for the beginning of a value");
      }
      return Fail("manifest is not a JSON object");
    }
    BRELLOX_ASSIGN_OR_RETURN(Value v, value(0));
    skipSpace();
    if (pos_ != s_.size()) {
      return bad("after the top-level value");
    }
    return v;
  }

 private:
  std::unexpected<Error> bad(std::string_view where) const {
    if (pos_ >= s_.size()) {
      return Fail("manifest is not valid JSON: unexpected end of input");
    }
    return Failf("manifest is not valid JSON: invalid character {} {} (byte {})",
                 Quote(s_.substr(pos_, 1)), where, pos_);
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      pos_++;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) {
      return Fail("manifest is not valid JSON: nested too deeply");
    }
    skipSpace();
    if (pos_ >= s_.size()) {
      return bad("");
    }
    Value v;
    switch (s_[pos_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        BRELLOX_ASSIGN_OR_RETURN(v.text, string());
        v.kind = Value::Kind::String;
        return v;
      }
      case 't':
        if (literal("true")) {
          v.kind = Value::Kind::True;
          return v;
        }
        break;
      case 'f':
        if (literal("false")) {
          v.kind = Value::Kind::False;
          return v;
        }
        break;
      case 'n':
        if (literal("null")) {
          return v;
        }
        break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          return number();
        }
    }
    return bad("looking for the beginning of a value");
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      pos_++;
    }
    return pos_ > start;
  }

  Result<Value> number() {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '0') {
      pos_++;
    } else if (!digits()) {
      return bad("in a number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) {
        return bad("after the decimal point of a number");
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        pos_++;
      }
      if (!digits()) {
        return bad("in the exponent of a number");
      }
    }
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Four hex digits at pos_, or -1.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) {
      return -1;
    }
    int r = 0;
    for (size_t i = at; i < at + 4; i++) {
      char c = s_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) {
        return -1;
      }
      r = r << 4 | d;
    }
    return r;
  }

  Result<std::string> string() {
    pos_++;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        return bad("");
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return out;
      }
      if (c < 0x20) {
        return bad("in a string");
      }
      if (c >= 0x80) {
        Rune r = DecodeRune(s_, pos_);
        if (r.valid) {
          out.append(s_.substr(pos_, r.len));
        } else {
          AppendRune(out, kInvalidRune);
        }
        pos_ += r.len;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        pos_++;
        continue;
      }
      pos_++;
      if (pos_ >= s_.size()) {
        return bad("");
      }
      char e = s_[pos_];
      const char* simple = "\"\\/bfnrt";
      const char* meaning = "\"\\/\b\f\n\r\t";
      if (const char* p = std::strchr(simple, e); p != nullptr && e != '\0') {
        out += meaning[p - simple];
        pos_++;
        continue;
      }
      if (e != 'u') {
        return bad("in a string escape");
      }
      int r = hex4(pos_ + 1);
      if (r < 0) {
        return bad("in a \\u escape");
      }
      pos_ += 5;
      char32_t cp = static_cast<char32_t>(r);
      if (cp >= 0xD800 && cp < 0xE000) {
        // A pair of escapes makes one character; a lone half is no character at all.
        int low = s_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
        if (cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          cp = kInvalidRune;
        }
      }
      AppendRune(out, cp);
    }
  }

  Result<Value> array(int depth) {
    pos_++;
    Value v;
    v.kind = Value::Kind::Array;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return v;
    }
    while (true) {
      BRELLOX_ASSIGN_OR_RETURN(Value item, value(depth + 1));
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        pos_++;
        return v;
      }
      return bad("after an array element");
    }
  }

  Result<Value> object(int depth) {
    pos_++;
    std::map<std::string, Value> members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return fromMap(std::move(members));
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return bad("looking for the beginning of an object key");
      }
      BRELLOX_ASSIGN_OR_RETURN(std::string key, string());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        return bad("after an object key");
      }
      pos_++;
      BRELLOX_ASSIGN_OR_RETURN(Value member, value(depth + 1));
      members.insert_or_assign(std::move(key), std::move(member));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        pos_++;
        return fromMap(std::move(members));
      }
      return bad("after an object member");
    }
  }

  static Value fromMap(std::map<std::string, Value> members) {
    Value v;
    v.kind = Value::Kind::Object;
    for (auto& [k, m] : members) {
      v.keys.push_back(k);
      v.values.push_back(std::move(m));
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::False:
      out += "false";
      return;
    case Value::Kind::True:
      out += "true";
      return;
    case Value::Kind::Number:
      out += v.text;
      return;
    case Value::Kind::String:
      writeString(out, v.text);
      return;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i > 0) {
          out += ',';
        }
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case Value::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.keys.size(); i++) {
        if (i > 0) {
          out += ',';
        }
        writeString(out, v.keys[i]);
        out += ':';
        write(out, v.values[i]);
      }
      out += '}';
      return;
  }
}

}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) {
    return nullptr;
  }
  return &values[static_cast<size_t>(it - keys.begin())];
}

void Value::Set(std::string key, Value v) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  auto at = values.begin() + (it - keys.begin());
  if (it != keys.end() && *it == key) {
    *at = std::move(v);
    return;
  }
  values.insert(at, std::move(v));
  keys.insert(it, std::move(key));
}

void Value::Erase(std::string_view key) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) {
    return;
  }
  values.erase(values.begin() + (it - keys.begin()));
  keys.erase(it);
}

Result<Value> ParseObject(std::string_view text) {
  return Parser(text).Document();
}

std::string WriteCanonical(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string CanonicalOf(Value manifest) {
  manifest.Erase("signature");
  return WriteCanonical(manifest);
}

Result<std::string> Canonical(std::string_view text) {
  BRELLOX_ASSIGN_OR_RETURN(Value v, ParseObject(text));
  return CanonicalOf(std::move(v));
}

}  // namespace brellox::update
