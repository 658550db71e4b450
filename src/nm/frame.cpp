#include "nm/frame.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace brellox::nm {

const Error& ErrFrameTooLarge() {
  static const Error e("nm: frame too large");
  return e;
}

void AdviseLarge(char* p, size_t n) {
#if defined(__linux__)
  // A frame of many megabytes is touched from end to end right away: in huge pages that is a
  // few dozen faults instead of thousands, which otherwise cost more than the read itself.
  constexpr size_t kHuge = size_t{2} << 20;
  if (n < 2 * kHuge) {
    return;
  }
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)n;
#endif
}

Result<size_t> Reader::readFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in_.Read(std::span<char>(p + got, n - got));
    if (!r) {
      return std::unexpected(r.error());
    }
    if (*r == 0) {
      break;
    }
    got += *r;
  }
  return got;
}

Result<void> Reader::drain(uint64_t n) {
  char scratch[65536];
  uint64_t left = n;
  while (left > 0) {
    size_t want = left < sizeof scratch ? static_cast<size_t>(left) : sizeof scratch;
    auto r = readFull(scratch, want);
    if (!r) {
      return std::unexpected(r.error());
    }
    if (*r < want) {
      return std::unexpected(errs::EndOfInput());
    }
    left -= *r;
  }
  return {};
}

Result<std::string> Reader::Next() {
  BRELLOX_ASSIGN_OR_RETURN(Payload p, NextUpTo(max_, 0));
  return std::move(p.Text);
}

Result<Payload> Reader::NextUpTo(uint64_t keep, size_t head) {
  unsigned char hdr[4];
  auto h = readFull(reinterpret_cast<char*>(hdr), 4);
  if (!h) {
    return std::unexpected(h.error());
  }
  if (*h < 4) {
    // A header cut short is the browser going away, not a fault.
    return std::unexpected(errs::EndOfInput());
  }
  uint64_t n =
      uint64_t{hdr[0]} | uint64_t{hdr[1]} << 8 | uint64_t{hdr[2]} << 16 | uint64_t{hdr[3]} << 24;
  if (n > max_) {
    if (n > kPlausibleFrame) {
      return Failf("nm: frame of {} bytes is not plausible", n);
    }
    BRELLOX_TRY(drain(n));
    return std::unexpected(ErrFrameTooLarge());
  }
  // Sized once at the exact length and read straight into, without zero-filling it first.
  Payload out;
  out.Size = n;
  const auto want = static_cast<size_t>(n <= keep ? n : std::min<uint64_t>(n, head));
  Result<size_t> r = 0;
  out.Text.resize_and_overwrite(want, [&](char* p, size_t) {
    AdviseLarge(p, want);
    r = readFull(p, want);
    return r ? *r : 0;
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  if (*r < want) {
    if (*r == 0) {
      return std::unexpected(errs::EndOfInput());
    }
    return std::unexpected(errs::UnexpectedEOF());
  }
  if (want < n) {
    auto d = drain(n - want);
    if (!d) {
      bool cut = want > 0 && d.error().Is(errs::EndOfInput());
      return std::unexpected(cut ? errs::UnexpectedEOF() : d.error());
    }
  }
  return out;
}

Result<void> WriteFrame(Sink& out, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 4);
  auto n = static_cast<uint32_t>(payload.size());
  frame += static_cast<char>(n & 0xFF);
  frame += static_cast<char>(n >> 8 & 0xFF);
  frame += static_cast<char>(n >> 16 & 0xFF);
  frame += static_cast<char>(n >> 24 & 0xFF);
  frame += payload;
  return out.Write(frame);
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the 8 bytes needs a look: below 0x20, a quote, a backslash, or not ASCII.
inline bool special8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  uint64_t ctl = (w - kOnes * 0x20) & ~w;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t bs = w ^ (kOnes * '\\');
  return ((ctl | ((q - kOnes) & ~q) | ((bs - kOnes) & ~bs) | w) & kHighs) != 0;
}

// The index of the first byte at or after i that needs a look (see special8), or len. Sixteen
// bytes at a time where the processor has SSE2 (every x86-64 one), eight elsewhere.
inline size_t scanPlain(const char* p, size_t i, size_t len) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= len) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: a byte of 0x80 or more is negative, so "below 0x20" also catches non-ASCII.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    i += 16;
  }
#endif
  while (i + 8 <= len && !special8(p + i)) {
    i += 8;
  }
  while (i < len) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      return i;
    }
    i++;
  }
  return len;
}


// Byte classes of the escaper: plain, an escape of 2 or 6 bytes, or the lead of a character
// outside ASCII.
constexpr uint8_t kPlain = 0, kShort = 2, kLong = 6, kWide = 9;
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) {
    t[c] = kLong;
  }
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) {
    t[c] = kShort;
  }
  for (int c = 0x80; c < 0x100; c++) {
    t[c] = kWide;
  }
  return t;
}();

bool lineSeparator(char32_t cp) {
  return cp == 0x2028 || cp == 0x2029;
}

// Bit k set for each byte p[k] of the sixteen that needs a look (see special8).
inline unsigned specialMask16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
  unsigned m = 0;
  for (int k = 0; k < 16; k++) {
    auto c = static_cast<unsigned char>(p[k]);
    m |= static_cast<unsigned>(c < 0x20 || c >= 0x80 || c == '"' || c == '\\') << k;
  }
  return m;
#endif
}

// The length of s quoted for the wire, or SIZE_MAX when s is not valid UTF-8.
size_t quotedSize(std::string_view s) {
  size_t n = 2;
  const size_t len = s.size();
  size_t i = 0;
  // Escape-dense text: sixteen bytes at a time, adding what each escape adds, as long as the
  // block holds only ASCII.
  while (i + 16 <= len) {
    unsigned m = specialMask16(s.data() + i);
    size_t extra = 0;
    bool ascii = true;
    for (unsigned bits = m; bits != 0; bits &= bits - 1) {
      uint8_t k = kClass[static_cast<unsigned char>(s[i + static_cast<size_t>(__builtin_ctz(bits))])];
      ascii = ascii && k != kWide;
      extra += k - 1u;
    }
    if (!ascii) {
      break;
    }
    n += 16 + extra;
    i += 16;
  }
  while (true) {
    size_t run = scanPlain(s.data(), i, len);
    n += run - i;
    i = run;
    if (i >= len) {
      return n;
    }
    uint8_t k = kClass[static_cast<unsigned char>(s[i])];
    if (k != kWide) {
      n += k;
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      return SIZE_MAX;
    }
    n += lineSeparator(r.cp) ? 6 : r.len;
    i += r.len;
  }
}

// Writes s quoted (valid UTF-8, quotedSize bytes) at o: runs of plain bytes are copied in bulk;
// the escapes are the wire writer's (short forms for \b \f \n \r \t, \u00xx for other
// controls, U+2028 and U+2029 as \u escapes).
void writeQuoted(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::array<char, 256> kShortForm = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    return t;
  }();
  *o++ = '"';
  const char* p = s.data();
  const size_t len = s.size();
  size_t i = 0;
  while (true) {
    if (i + 16 <= len) {
      unsigned m = specialMask16(p + i);
      if (m == 0) {
        std::memcpy(o, p + i, 16);
        o += 16;
        i += 16;
        continue;
      }
      // Escape-dense: a block of ASCII is written byte by byte from the tables.
      bool ascii = true;
      for (unsigned bits = m; bits != 0; bits &= bits - 1) {
        ascii = ascii && static_cast<unsigned char>(p[i + static_cast<size_t>(__builtin_ctz(bits))]) < 0x80;
      }
      if (ascii && __builtin_popcount(m) > 1) {
        for (size_t e = i + 16; i < e; i++) {
          auto c = static_cast<unsigned char>(p[i]);
          uint8_t k = kClass[c];
          if (k == kPlain) {
            *o++ = static_cast<char>(c);
          } else if (k == kShort) {
            o[0] = '\\';
            o[1] = kShortForm[c];
            o += 2;
          } else {
            std::memcpy(o, "\\u00", 4);
            o[4] = kHex[c >> 4];
            o[5] = kHex[c & 0xF];
            o += 6;
          }
        }
        continue;
      }
    }
    size_t run = scanPlain(p, i, len);
    size_t m = run - i;
    if (m < 16) {
      // Short runs between escapes: a call to memcpy would cost more than the copy.
      for (size_t k = 0; k < m; k++) {
        o[k] = p[i + k];
      }
    } else {
      std::memcpy(o, p + i, m);
    }
    o += m;
    i = run;
    if (i >= len) {
      break;
    }
    auto c = static_cast<unsigned char>(p[i]);
    uint8_t k = kClass[c];
    if (k == kShort) {
      o[0] = '\\';
      o[1] = kShortForm[c];
      o += 2;
      i++;
    } else if (k == kLong) {
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      o += 6;
      i++;
    } else {
      Rune r = DecodeRune(s, i);
      if (lineSeparator(r.cp)) {
        std::memcpy(o, r.cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        o += 6;
      } else {
        std::memcpy(o, p + i, r.len);
        o += r.len;
      }
      i += r.len;
    }
  }
  *o = '"';
}

// Appends s as a quoted wire string, sized once. False, with out unchanged, when s is not valid
// UTF-8: that case is left to the library writer, whose replacement rules are the reference.
bool appendQuoted(std::string& out, std::string_view s) {
  size_t n = quotedSize(s);
  if (n == SIZE_MAX) {
    return false;
  }
  const size_t at = out.size();
  if (out.capacity() < at + n) {
    // Room for the closing brackets of the value around it, so a long string is copied once.
    out.reserve(std::max(at + n + 256, out.capacity() * 2));
  }
  out.resize_and_overwrite(at + n, [&](char* p, size_t) {
    writeQuoted(p + at, s);
    return at + n;
  });
  return true;
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The wire text of v appended to out, the library writer's bytes exactly; false where only the
// library writer knows them (invalid UTF-8, binary values).
bool appendValue(std::string& out, const ordered_json& v) {
  using T = ordered_json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return true;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case T::number_unsigned:
      appendUint(out, v.get<uint64_t>());
      return true;
    case T::number_float:
      out += v.dump();
      return true;
    case T::string:
      return appendQuoted(out, v.get_ref<const std::string&>());
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (!appendValue(out, e)) {
          return false;
        }
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (!appendQuoted(out, k)) {
          return false;
        }
        out += ':';
        if (!appendValue(out, e)) {
          return false;
        }
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

// Appends the wire text of v to out (which may already hold a frame header).
void marshalInto(std::string& out, const ordered_json& v) {
  size_t start = out.size();
  if (!appendValue(out, v)) {
    out.resize(start);
    out += MarshalWire(v);
  }
}

void putHeader(std::string& frame) {
  auto n = static_cast<uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n & 0xFF);
  frame[1] = static_cast<char>(n >> 8 & 0xFF);
  frame[2] = static_cast<char>(n >> 16 & 0xFF);
  frame[3] = static_cast<char>(n >> 24 & 0xFF);
}

}  // namespace

std::string Marshal(const ordered_json& v) {
  std::string out;
  marshalInto(out, v);
  return out;
}

Charge escapedLen(std::string_view s, size_t pos) {
  Rune r = DecodeRune(s, pos);
  if (!r.valid) {
    return {6, 1};
  }
  if (r.cp == '"' || r.cp == '\\') {
    return {2, 1};
  }
  if (r.cp < 0x20 || r.cp == 0x2028 || r.cp == 0x2029) {
    return {6, r.len};
  }
  return {r.len, r.len};
}

namespace {

ordered_json chunk(std::string_view id, uint64_t part, uint64_t of, std::string_view data) {
  ordered_json c;
  c["v"] = 2;
  c["id"] = std::string(id);
  c["type"] = "chunk";
  c["part"] = part;
  c["of"] = of;
  c["data"] = std::string(data);
  return c;
}

// Appends the marshalled chunk record to out, built in place: the same bytes as Marshal of
// chunk(...), without a value in between.
void appendChunk(std::string& out, std::string_view id, uint64_t part, uint64_t of,
                 std::string_view data) {
  size_t start = out.size();
  out += "{\"v\":2,\"id\":";
  bool ok = appendQuoted(out, id);
  out += ",\"type\":\"chunk\",\"part\":";
  appendUint(out, part);
  out += ",\"of\":";
  appendUint(out, of);
  out += ",\"data\":";
  ok = ok && appendQuoted(out, data);
  out += '}';
  if (!ok) {
    out.resize(start);
    out += Marshal(chunk(id, part, of, data));
  }
}

// The pieces of text for a piece budget, cut by the worst-case escape charge of each character.
std::vector<std::string_view> cut(std::string_view text, size_t budget) {
  std::vector<std::string_view> pieces;
  size_t start = 0, charge = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // A block of sixteen ASCII bytes that fits the piece is charged at once.
    if (i + 16 <= n) {
      unsigned m = specialMask16(text.data() + i);
      if (m != 0) {
        size_t block = 16;
        bool ascii = true;
        for (unsigned bits = m; bits != 0; bits &= bits - 1) {
          auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(__builtin_ctz(bits))]);
          ascii = ascii && b < 0x80;
          block += (b == '"' || b == '\\') ? 1 : 5;
        }
        if (ascii && charge + block <= budget) {
          charge += block;
          i += 16;
          continue;
        }
      }
    }
    // A run of plain bytes costs its length, and a piece may end anywhere inside it.
    size_t run = scanPlain(text.data(), i, n);
    while (i < run) {
      size_t take = std::min(run - i, budget - charge);
      charge += take;
      i += take;
      if (i < run) {
        pieces.push_back(text.substr(start, i - start));
        start = i;
        charge = 0;
      }
    }
    if (i >= n) {
      break;
    }
    auto b = static_cast<unsigned char>(text[i]);
    uint8_t k = kClass[b];
    // Below 0x80 the charge is fixed: a quote or backslash 2, a control 6 (its short form,
    // where it has one, is still charged 6).
    Charge c = k == kWide ? escapedLen(text, i)
                          : Charge{b == '"' || b == '\\' ? size_t{2} : size_t{6}, 1};
    if (charge + c.cost > budget) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      charge = 0;
    }
    charge += c.cost;
    i += c.len;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Result<size_t> budgetFor(std::string_view id, size_t maxFrame) {
  std::string probe;
  appendChunk(probe, id, 99999999, 99999999, "");
  if (maxFrame < probe.size() + 8) {
    return Failf("nm: frame limit {} is too small", maxFrame);
  }
  return maxFrame - probe.size();
}

}  // namespace

Result<std::vector<std::string>> Split(std::string_view id, std::string_view text,
                                       size_t maxFrame) {
  if (text.size() <= maxFrame) {
    return std::vector<std::string>{std::string(text)};
  }
  BRELLOX_ASSIGN_OR_RETURN(size_t budget, budgetFor(id, maxFrame));
  auto pieces = cut(text, budget);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (size_t k = 0; k < pieces.size(); k++) {
    std::string rec;
    appendChunk(rec, id, k + 1, pieces.size(), pieces[k]);
    if (rec.size() > maxFrame) {
      return Failf("nm: chunk {} is {} bytes, over {}", k + 1, rec.size(), maxFrame);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<void> Writer::Send(std::string_view id, const ordered_json& value) {
  // The message is marshalled behind room for its frame header, so a message that fits is
  // written as it stands; a longer one is cut and each chunk frame is built and written in turn,
  // so only one frame is held beside the message.
  std::string buf(4, '\0');
  marshalInto(buf, value);
  if (buf.size() - 4 <= maxFrame_) {
    putHeader(buf);
    std::lock_guard lk(mu_);
    return out_.Write(buf);
  }
  std::string_view text = std::string_view(buf).substr(4);
  BRELLOX_ASSIGN_OR_RETURN(size_t budget, budgetFor(id, maxFrame_));
  auto pieces = cut(text, budget);
  std::string frame;
  frame.reserve(maxFrame_ + 4);
  std::lock_guard lk(mu_);
  for (size_t k = 0; k < pieces.size(); k++) {
    frame.assign(4, '\0');
    appendChunk(frame, id, k + 1, pieces.size(), pieces[k]);
    if (frame.size() - 4 > maxFrame_) {
      return Failf("nm: chunk {} is {} bytes, over {}", k + 1, frame.size() - 4, maxFrame_);
    }
    putHeader(frame);
    BRELLOX_TRY(out_.Write(frame));
  }
  return {};
}

}  // namespace brellox::nm
