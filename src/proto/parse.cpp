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

// The methods share one cursor, i_, and report failure by returning false with err_ set, so
// callers just pass the false up. A Parser serves one Run, since neither field is reset, and it
// reads the caller's text in place, which must stay alive until Run returns.
class Parser {
 public:
  Parser(std::string_view t, size_t maxDepth) : s_(t.data()), n_(t.size()), max_(maxDepth) {}

  Result<json> Run() {
    // A leading UTF-8 byte order mark is skipped, but the byte offsets in error messages still
    // count it.
    if (n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) {
      i_ = 3;
    }
    json v;
    if (!value(v, 0)) {
      return Fail(err_);
    }
    ws();
    // value() stops right after the first complete value. The text 01 is therefore read as 0 and
    // refused here, at byte 1.
    if (i_ != n_) {
      return Failf("syntax error at byte {}: unexpected data after the value", i_);
    }
    return v;
  }

 private:
  bool bad(std::string_view what) {
    // The first error is the one reported. Its offset comes from i_, so code that has found a
    // fault elsewhere moves i_ there before calling.
    if (err_.empty()) {
      err_ = fmt::format("syntax error at byte {}: {}", i_, what);
    }
    return false;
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
    // The length test comes first so that the comparison stays inside the text; i_ does not pass
    // n_ here, so the subtraction cannot wrap. What follows the word is left to the caller: truex
    // fails on the x.
    if (n_ - i_ < word.size() || std::memcmp(s_ + i_, word.data(), word.size()) != 0) {
      return bad("invalid literal");
    }
    i_ += word.size();
    return true;
  }

  // depth counts the containers already open around this value. Run passes 0, so the outermost
  // array or object is at depth 1, and with a limit of 256 the 257th nested one is refused.
  // Scalars add nothing to it.
  bool value(json& out, size_t depth) {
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
        if (!string(str)) {
          return false;
        }
        out = json(std::move(str));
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

  bool object(json& out, size_t depth) {
    if (depth > max_) {
      return bad("nesting too deep");
    }
    i_++;
    out = json::object();
    ws();
    if (i_ < n_ && s_[i_] == '}') {
      i_++;
      return true;
    }
    while (true) {
      ws();
      // After a comma the loop comes back here and needs another name, which is how {"a":1,} is
      // refused.
      if (i_ >= n_ || s_[i_] != '"') {
        return bad("expected a member name");
      }
      std::string key;
      if (!string(key)) {
        return false;
      }
      ws();
      if (i_ >= n_ || s_[i_] != ':') {
        return bad("expected ':'");
      }
      i_++;
      json v;
      if (!value(v, depth)) {
        return false;
      }
      // Indexing finds the existing member when the key repeats, and the assignment replaces its
      // value.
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
      return bad("expected ',' or '}'");
    }
  }

  bool array(json& out, size_t depth) {
    if (depth > max_) {
      return bad("nesting too deep");
    }
    i_++;
    out = json::array();
    ws();
    if (i_ < n_ && s_[i_] == ']') {
      i_++;
      return true;
    }
    while (true) {
      // A value must follow the bracket or a comma. In [1,] the closing bracket reaches number(),
      // which finds no digit and reports an invalid value.
      json v;
      if (!value(v, depth)) {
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
      return bad("expected ',' or ']'");
    }
  }

  // The grammar is checked by hand before converting, because from_chars does not enforce JSON's
  // rules: it would accept leading zeros, for example. The scan also fixes the exact end that the
  // conversion has to reach.
  bool number(json& out) {
    size_t start = i_;
    bool neg = false, integer = true;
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
    // A leading zero stands alone, so no further digits are taken after it.
    if (i_ < n_ && s_[i_] == '0') {
      i_++;
    } else if (digits() == 0) {
      return bad("invalid value");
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
    const char* b = s_ + start;
    const char* e = s_ + i_;
    // An integer outside its 64-bit type fails the conversion and goes on to the double below:
    // 18446744073709551615 still fits unsigned, 18446744073709551616 does not.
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

  // A string at i_ (on its opening quote) into out. The closing quote is found first, so the
  // text is held once, at most its raw length, and plain runs are copied in bulk.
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
        // The byte after a backslash is skipped unread, so an escaped quote does not end the
        // string. This can carry j one past n_, which the end test above accepts as unterminated.
        j += 2;
        continue;
      }
      j++;
    }
    size_t close = j;
    bool ok = true;
    // The raw length is enough room because decoding does not lengthen the text. The value the
    // callback returns becomes the string's length, so a failure has to travel out through ok.
    out.resize_and_overwrite(close - open, [&](char* o, size_t) {
      nm::AdviseLarge(o, close - open);
      size_t w = 0;
      size_t k = open;
      while (k < close) {
        size_t run = k;
        // Whole words are tested while 8 bytes remain before the closing quote; the byte loop then
        // finds the exact end of the run.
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
        std::memcpy(o + w, s_ + k, run - k);
        w += run - k;
        k = run;
        if (k >= close) {
          break;
        }
        auto c = static_cast<unsigned char>(s_[k]);
        if (c >= 0x80) {
          // Only bytes before the closing quote are offered, so a sequence cut short by the quote
          // is invalid.
          size_t len = utf8Len(reinterpret_cast<const unsigned char*>(s_ + k), close - k);
          if (len == 0) {
            i_ = k;
            ok = bad("invalid UTF-8 in a string");
            return w;
          }
          std::memcpy(o + w, s_ + k, len);
          w += len;
          k += len;
          continue;
        }
        if (c < 0x20) {
          i_ = k;
          ok = bad("control character in a string");
          return w;
        }
        // A backslash (a quote cannot occur before close).
        if (!escape(k, close, o, w)) {
          ok = false;
          return w;
        }
      }
      return w;
    });
    if (!ok) {
      return false;
    }
    i_ = close + 1;
    return true;
  }

  // The escape at s_[k] (a backslash) decoded into o at w; no escape grows its text.
  bool escape(size_t& k, size_t close, char* o, size_t& w) {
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
      o[w++] = plain;
      k += 2;
      return true;
    }
    uint32_t cp;
    // Six bytes cover the backslash, the u and four digits, and they must lie before the closing
    // quote, so the digits cannot be read from beyond the string.
    if (close - k < 6 || !hex4(s_ + k + 2, cp)) {
      i_ = k;
      return bad("invalid \\u escape");
    }
    k += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      i_ = k - 6;
      return bad("lone low surrogate");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      // The second escape is checked for length before its bytes are read. On failure i_ goes back
      // to the first escape, which k has already passed.
      if (close - k < 6 || s_[k] != '\\' || s_[k + 1] != 'u' || !hex4(s_ + k + 2, lo) ||
          lo < 0xDC00 || lo > 0xDFFF) {
        i_ = k - 6;
        return bad("high surrogate not followed by a low surrogate");
      }
      k += 6;
      // Each half carries 10 bits above the 0x10000 base: D83D and DE00 give 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. Twelve bytes of text become four.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    w += putUTF8(o + w, cp);
    return true;
  }

  const char* s_;
  size_t n_;
  size_t max_;
  size_t i_ = 0;
  std::string err_;
};

}  // namespace

Result<json> ParseRequest(std::string_view text, size_t maxDepth) {
  return Parser(text, maxDepth).Run();
}

}  // namespace brellox::proto
