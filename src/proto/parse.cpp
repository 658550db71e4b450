// A recursive-descent reader that builds the library's value directly. Why not the library's
// own parser: it appends strings one character at a time (a 64 MiB string costs 128 MiB of
// buffer before the value's copy) and has no nesting limit (64 MiB of "[" became 4.9 GB of
// arrays). Numbers follow the library's model: a non-negative integer is unsigned, a negative
// one signed, and one that does not fit either, or has a fraction or exponent, a double. A
// repeated key keeps its last value.

#include "proto/parse.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "nm/frame.h"

namespace brellox::proto {
namespace {

// Multiplying kOnes by a byte value repeats that byte in the 8 lanes of a word. kHighs keeps the
// top bit of each lane, which is where the tests below leave their answer.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the 8 bytes is below 0x20, a quote, a backslash or not ASCII.
inline bool special8(uint64_t w) {
  // The subtraction sets a lane's top bit when its byte is smaller than 0x20: 0x1F gives 0xFF,
  // while 'a' (0x61) gives 0x41. A borrow can also mark the lane above, but it starts from a real
  // hit, so the answer for the whole word stays exact.
  uint64_t ctl = (w - kOnes * 0x20) & ~w;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t bs = w ^ (kOnes * '\\');
  // The XOR turned a matching byte into zero. Subtracting one from zero gives 0xFF, and the mask
  // with the complement drops lanes whose top bit was set beforehand.
  uint64_t zq = (q - kOnes) & ~q;
  uint64_t zb = (bs - kOnes) & ~bs;
  return ((ctl | zq | zb | w) & kHighs) != 0;
}

// Whether any of the 8 bytes is a quote or a backslash.
inline bool quoteOrBackslash8(uint64_t w) {
  uint64_t q = w ^ (kOnes * '"');
  uint64_t bs = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((bs - kOnes) & ~bs)) & kHighs;
}

// The copy lets p have any alignment; the caller must have 8 readable bytes there. Byte order does
// not matter, because the tests ask whether a byte occurs and not where.
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The lexical layer shared by the parser and the member walk: position, first error, blanks,
// literals, numbers and strings checked without building them.
class Lexer {
 public:
  Lexer(std::string_view t, size_t maxDepth) : s_(t.data()), n_(t.size()), max_(maxDepth) {}

  const std::string& Err() const { return err_; }
  // Whether the first error was met at the end of the text.
  bool AtEnd() const { return atEnd_; }

 protected:
  bool bad(std::string_view what) {
    if (err_.empty()) {
      err_ = fmt::format("syntax error at byte {}: {}", i_, what);
      atEnd_ = i_ >= n_;
    }
    return false;
  }

  void skipBOM() {
    if (n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) {
      i_ = 3;
    }
  }

  void ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      i_++;
    }
  }

  bool literal(std::string_view word) {
    if (n_ - i_ < word.size() || std::memcmp(s_ + i_, word.data(), word.size()) != 0) {
      if (n_ - i_ < word.size() && std::memcmp(s_ + i_, word.data(), n_ - i_) == 0) {
        i_ = n_;
        return bad("unexpected end of input");
      }
      return bad("invalid literal");
    }
    i_ += word.size();
    return true;
  }

  // A number at i_, checked; integer and neg tell its kind.
  bool scanNumber(bool& integer, bool& neg) {
    integer = true;
    neg = false;
    if (i_ < n_ && s_[i_] == '-') {
      neg = true;
      i_++;
    }
    auto digits = [&] {
      size_t d = i_;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        i_++;
      }
      return i_ - d;
    };
    if (i_ < n_ && s_[i_] == '0') {
      i_++;
    } else if (digits() == 0) {
      return bad(i_ >= n_ ? "unexpected end of input" : "invalid value");
    }
    if (i_ < n_ && s_[i_] == '.') {
      integer = false;
      i_++;
      if (digits() == 0) {
        return bad("invalid number");
      }
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      i_++;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
        i_++;
      }
      if (digits() == 0) {
        return bad("invalid number");
      }
    }
    return true;
  }

  // The string at i_ (on its opening quote) checked and passed over: escapes must be well
  // formed and control characters escaped; broken text is left to the decoder.
  bool skipString() {
    size_t j = i_ + 1;
    while (true) {
      while (j + 8 <= n_ && !special8(load8(s_ + j))) {
        j += 8;
      }
      if (j >= n_) {
        i_ = n_;
        return bad("unterminated string");
      }
      auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        i_ = j + 1;
        return true;
      }
      if (c < 0x20) {
        i_ = j;
        return bad("control character in a string");
      }
      if (c != '\\') {
        j++;
        continue;
      }
      if (j + 1 >= n_) {
        i_ = n_;
        return bad("unterminated string");
      }
      char e = s_[j + 1];
      if (e == 'u') {
        uint32_t cp;
        if (n_ - j < 6) {
          i_ = n_;
          return bad("unterminated string");
        }
        if (!hex4(s_ + j + 2, cp)) {
          i_ = j;
          return bad("invalid \\u escape");
        }
        j += 6;
        continue;
      }
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
        i_ = j;
        return bad("invalid escape");
      }
      j += 2;
    }
  }

  // Any value at i_ passed over without building it.
  bool skipValue(size_t depth) {
    ws();
    if (i_ >= n_) {
      return bad("unexpected end of input");
    }
    char c = s_[i_];
    if (c == '"') {
      return skipString();
    }
    if (c == '{' || c == '[') {
      if (depth + 1 > max_) {
        return bad("nesting too deep");
      }
      bool obj = c == '{';
      char close = obj ? '}' : ']';
      i_++;
      ws();
      if (i_ < n_ && s_[i_] == close) {
        i_++;
        return true;
      }
      while (true) {
        if (obj) {
          ws();
          if (i_ >= n_ || s_[i_] != '"') {
            return bad(i_ >= n_ ? "unexpected end of input" : "expected a member name");
          }
          if (!skipString()) {
            return false;
          }
          ws();
          if (i_ >= n_ || s_[i_] != ':') {
            return bad(i_ >= n_ ? "unexpected end of input" : "expected ':'");
          }
          i_++;
        }
        if (!skipValue(depth + 1)) {
          return false;
        }
        ws();
        if (i_ < n_ && s_[i_] == ',') {
          i_++;
          continue;
        }
        if (i_ < n_ && s_[i_] == close) {
          i_++;
          return true;
        }
        return bad(i_ >= n_ ? "unexpected end of input"
                            : (obj ? "expected ',' or '}'" : "expected ',' or ']'"));
      }
    }
    if (c == 't') {
      return literal("true");
    }
    if (c == 'f') {
      return literal("false");
    }
    if (c == 'n') {
      return literal("null");
    }
    bool integer, neg;
    return scanNumber(integer, neg);
  }

  // Four hex digits at p.
  static bool hex4(const char* p, uint32_t& out) {
    // The digits are shifted in from the left, so 00e9 ends as 0xE9. The caller checks that four
    // bytes are there; after a false return, out holds a partial value.
    out = 0;
    for (int k = 0; k < 4; k++) {
      char c = p[k];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The caller provides room for the encoded bytes and a code point that is not a surrogate. For
  // 0xE9 the two-byte form gives 0xC3 and 0xA9.
  static size_t putUTF8(char* o, uint32_t cp) {
    if (cp < 0x80) {
      o[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      o[0] = static_cast<char>(0xC0 | cp >> 6);
      o[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      o[0] = static_cast<char>(0xE0 | cp >> 12);
      o[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      o[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    o[0] = static_cast<char>(0xF0 | cp >> 18);
    o[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // The length of the valid UTF-8 sequence at p (lead byte at least 0x80), or 0.
  static size_t utf8Len(const unsigned char* p, size_t avail) {
    unsigned char c = p[0];
    size_t need;
    // Only the second byte has a range that depends on the lead. The raised lower bounds after
    // 0xE0 and 0xF0 refuse overlong forms, and the lowered upper bound after 0xF4 stops at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) {
        lo = 0xA0;
      } else if (c == 0xED) {
        hi = 0x9F;  // no surrogates
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) {
        lo = 0x90;
      } else if (c == 0xF4) {
        hi = 0x8F;
      }
    } else {
      return 0;
    }
    // The length test must come first, as p[1] may lie past the available bytes.
    if (avail < need + 1 || p[1] < lo || p[1] > hi) {
      return 0;
    }
    for (size_t k = 2; k <= need; k++) {
      if ((p[k] & 0xC0) != 0x80) {
        return 0;
      }
    }
    return need + 1;
  }

  const char* s_;
  size_t n_;
  size_t max_;
  size_t i_ = 0;
  std::string err_;
  bool atEnd_ = false;
};

// Heap bytes of a string of n bytes beyond its own object (none while it fits inline), with the
// allocator's header and rounding.
constexpr size_t heapOf(size_t n) {
  return n < 16 ? 0 : (n + 1 + 8 + 15) & ~size_t{15};
}
// Estimated costs of the library's value parts on a 64-bit system, with allocator overhead: a
// slot in an array (with the vector's spare room), an object's map, a member's map node, an
// array's vector, a string's object.
constexpr size_t kSlotCost = 32, kObjectCost = 64, kMemberCost = 96, kArrayCost = 32,
                 kStringCost = 48;

template <class J>
class Parser : public Lexer {
 public:
  Parser(std::string_view t, size_t maxDepth, size_t budget) : Lexer(t, maxDepth), budget_(budget) {}

  Result<J> Run() {
    skipBOM();
    J v;
    if (!value(v, 0)) {
      return Fail(err_);
    }
    ws();
    if (i_ != n_) {
      return Failf("syntax error at byte {}: unexpected data after the value", i_);
    }
    return v;
  }

 private:
  bool charge(size_t n) {
    used_ += n;
    if (used_ > budget_) {
      if (err_.empty()) {
        err_ = fmt::format("the request holds too many values for its size ({} bytes)", n_);
      }
      return false;
    }
    return true;
  }

  bool value(J& out, size_t depth) {
    ws();
    if (i_ >= n_) {
      return bad("unexpected end of input");
    }
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str) || !charge(kStringCost + heapOf(str.size()))) {
          return false;
        }
        out = J(std::move(str));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(J& out, size_t depth) {
    if (depth > max_) {
      return bad("nesting too deep");
    }
    if (!charge(kObjectCost)) {
      return false;
    }
    i_++;
    out = J::object();
    ws();
    if (i_ < n_ && s_[i_] == '}') {
      i_++;
      return true;
    }
    while (true) {
      ws();
      if (i_ >= n_ || s_[i_] != '"') {
        return bad(i_ >= n_ ? "unexpected end of input" : "expected a member name");
      }
      std::string key;
      if (!string(key) || !charge(kMemberCost + heapOf(key.size()))) {
        return false;
      }
      ws();
      if (i_ >= n_ || s_[i_] != ':') {
        return bad(i_ >= n_ ? "unexpected end of input" : "expected ':'");
      }
      i_++;
      J v;
      if (!value(v, depth)) {
        return false;
      }
      out[std::move(key)] = std::move(v);
      ws();
      if (i_ < n_ && s_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < n_ && s_[i_] == '}') {
        i_++;
        return true;
      }
      return bad(i_ >= n_ ? "unexpected end of input" : "expected ',' or '}'");
    }
  }

  bool array(J& out, size_t depth) {
    if (depth > max_) {
      return bad("nesting too deep");
    }
    if (!charge(kArrayCost)) {
      return false;
    }
    i_++;
    out = J::array();
    ws();
    if (i_ < n_ && s_[i_] == ']') {
      i_++;
      return true;
    }
    while (true) {
      J v;
      if (!charge(kSlotCost) || !value(v, depth)) {
        return false;
      }
      out.push_back(std::move(v));
      ws();
      if (i_ < n_ && s_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < n_ && s_[i_] == ']') {
        i_++;
        return true;
      }
      return bad(i_ >= n_ ? "unexpected end of input" : "expected ',' or ']'");
    }
  }

  bool number(J& out) {
    size_t start = i_;
    bool integer, neg;
    if (!scanNumber(integer, neg)) {
      return false;
    }
    const char* b = s_ + start;
    const char* e = s_ + i_;
    if (integer && neg) {
      int64_t v;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    } else if (integer) {
      uint64_t v;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return bad("invalid number");
    }
    out = d;
    return true;
  }

  static constexpr size_t kGrows = SIZE_MAX;

  // A string at i_ (on its opening quote) into out. The closing quote is found first, so the
  // text is held once, at most its raw length, and plain runs are copied in bulk. Only bytes
  // that are not UTF-8 grow in decoding (one byte becomes the three of U+FFFD); a string with
  // too many of them is measured first and decoded again.
  bool string(std::string& out) {
    size_t open = ++i_;
    size_t j = open;
    while (true) {
      while (j + 8 <= n_ && !quoteOrBackslash8(load8(s_ + j))) {
        j += 8;
      }
      if (j >= n_) {
        i_ = n_;
        return bad("unterminated string");
      }
      if (s_[j] == '"') {
        break;
      }
      if (s_[j] == '\\') {
        j += 2;
        continue;
      }
      j++;
    }
    size_t close = j;
    size_t got = 0;
    out.resize_and_overwrite(close - open, [&](char* o, size_t cap) {
      nm::AdviseLarge(o, cap);
      got = decode(open, close, o, cap);
      return got == kGrows ? 0 : got;
    });
    if (got == kGrows) {
      size_t need = decode(open, close, nullptr, SIZE_MAX);
      // Measured: it fits exactly, where the first pass's estimate of the rest may not.
      out.resize_and_overwrite(need, [&](char* o, size_t) {
        got = decode(open, close, o, SIZE_MAX);
        return got;
      });
    }
    if (!err_.empty()) {
      return false;
    }
    i_ = close + 1;
    return true;
  }

  // Decodes the string body [open, close) into o, which holds cap bytes (o null: only measures).
  // Returns the decoded length, or kGrows when it does not fit; a syntax error sets err_.
  size_t decode(size_t open, size_t close, char* o, size_t cap) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    auto put = [&](size_t w, const char* p, size_t len) {
      if (o != nullptr) {
        std::memcpy(o + w, p, len);
      }
    };
    size_t w = 0;
    size_t k = open;
    while (k < close) {
      size_t run = k;
      while (run + 8 <= close && !special8(load8(s_ + run))) {
        run += 8;
      }
      while (run < close) {
        auto c = static_cast<unsigned char>(s_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
          break;
        }
        run++;
      }
      put(w, s_ + k, run - k);
      w += run - k;
      k = run;
      if (k >= close) {
        break;
      }
      auto c = static_cast<unsigned char>(s_[k]);
      if (c >= 0x80) {
        size_t len = utf8Len(reinterpret_cast<const unsigned char*>(s_ + k), close - k);
        if (len == 0) {
          // What follows decodes to at most its own length, broken bytes aside.
          if (w + 3 + (close - k - 1) > cap) {
            return kGrows;
          }
          put(w, kReplacement, 3);
          w += 3;
          k++;
          continue;
        }
        put(w, s_ + k, len);
        w += len;
        k += len;
        continue;
      }
      if (c < 0x20) {
        i_ = k;
        bad("control character in a string");
        return w;
      }
      // A backslash (a quote cannot occur before close). No escape decodes longer than it is.
      char tmp[4];
      size_t len = 0;
      if (!escape(k, close, tmp, len)) {
        return w;
      }
      put(w, tmp, len);
      w += len;
    }
    return w;
  }

  // The escape at s_[k] (a backslash) decoded into o (room for 4 bytes) as len bytes. A
  // surrogate escape without its partner is U+FFFD.
  bool escape(size_t& k, size_t close, char* o, size_t& len) {
    if (k + 1 >= close) {
      i_ = k;
      return bad("invalid escape");
    }
    char e = s_[k + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        i_ = k;
        return bad("invalid escape");
    }
    if (e != 'u') {
      o[0] = plain;
      len = 1;
      k += 2;
      return true;
    }
    uint32_t cp;
    if (close - k < 6 || !hex4(s_ + k + 2, cp)) {
      i_ = k;
      return bad("invalid \\u escape");
    }
    k += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (close - k >= 6 && s_[k] == '\\' && s_[k + 1] == 'u' && hex4(s_ + k + 2, lo) &&
          lo >= 0xDC00 && lo <= 0xDFFF) {
        k += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        // The next escape, if any, is read on its own.
        cp = 0xFFFD;
      }
    }
    len = putUTF8(o, cp);
    return true;
  }

  size_t budget_;
  size_t used_ = 0;
};

}  // namespace

Result<json> ParseRequest(std::string_view text, size_t maxDepth) {
  return Parser<json>(text, maxDepth, ParseBudget(text.size())).Run();
}

Result<json> ParseRequest(std::string_view text, size_t maxDepth, size_t budget) {
  return Parser<json>(text, maxDepth, budget).Run();
}

Result<ordered_json> ParseRequestOrdered(std::string_view text, size_t maxDepth) {
  return Parser<ordered_json>(text, maxDepth, ParseBudget(text.size())).Run();
}

namespace {

// The member walk: one level of object, values passed over.
class Walker : public Lexer {
 public:
  using Lexer::Lexer;

  Scan Run(const MemberFunc& fn) {
    skipBOM();
    ws();
    if (i_ >= n_ || s_[i_] != '{') {
      return Scan::NotObject;
    }
    i_++;
    ws();
    if (i_ < n_ && s_[i_] == '}') {
      i_++;
      return end();
    }
    while (true) {
      ws();
      if (i_ >= n_ || s_[i_] != '"') {
        return fault(i_ >= n_ ? "unexpected end of input" : "expected a member name");
      }
      size_t k0 = i_;
      if (!skipString()) {
        return fault("");
      }
      std::string key = keyOf(std::string_view(s_ + k0, i_ - k0));
      ws();
      if (i_ >= n_ || s_[i_] != ':') {
        return fault(i_ >= n_ ? "unexpected end of input" : "expected ':'");
      }
      i_++;
      ws();
      size_t v0 = i_;
      if (!skipValue(1)) {
        if (AtEnd()) {
          fn(key, std::string_view(s_ + v0, n_ - v0), false);
        }
        return fault("");
      }
      fn(key, std::string_view(s_ + v0, i_ - v0), true);
      ws();
      if (i_ < n_ && s_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < n_ && s_[i_] == '}') {
        i_++;
        return end();
      }
      return fault(i_ >= n_ ? "unexpected end of input" : "expected ',' or '}'");
    }
  }

 private:
  static constexpr size_t kMaxKeyText = 256;

  static std::string keyOf(std::string_view quoted) {
    if (quoted.size() > kMaxKeyText) {
      return "";
    }
    auto k = ParseRequest(quoted, 1);
    return k && k->is_string() ? k->get<std::string>() : "";
  }

  Scan fault(std::string_view what) {
    if (!what.empty()) {
      bad(what);
    }
    return AtEnd() ? Scan::Cut : Scan::Malformed;
  }

  Scan end() {
    ws();
    if (i_ != n_) {
      bad("unexpected data after the value");
      return Scan::Malformed;
    }
    return Scan::Done;
  }
};

}  // namespace

Scan ScanMembers(std::string_view text, const MemberFunc& fn, std::string* err) {
  Walker w(text, kMaxDepth);
  Scan r = w.Run(fn);
  if (err != nullptr) {
    *err = w.Err();
  }
  return r;
}

}  // namespace brellox::proto
