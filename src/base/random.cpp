#include "base/random.h"

#include <array>
#include <cstdint>

// RandomBytes is the system's: random_posix.cpp, random_win32.cpp.

namespace brellox {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

const char* alphabetOf(B64 a) {
  return (a == B64::Std || a == B64::StdRaw)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

bool padded(B64 a) {
  return a == B64::Std || a == B64::URL;
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail("encoding/hex: odd length hex string");
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = hexVal(text[i]), l = hexVal(text[i + 1]);
    if (h < 0 || l < 0) {
      return Fail("encoding/hex: invalid byte");
    }
    out += static_cast<char>(h << 4 | l);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, B64 a) {
  const char* abc = alphabetOf(a);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    if (rest == 2) {
      out += abc[v >> 6 & 63];
    }
    if (padded(a)) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, B64 a) {
  const char* abc = alphabetOf(a);
  std::array<int, 256> val;
  val.fill(-1);
  for (int i = 0; i < 64; i++) {
    val[static_cast<unsigned char>(abc[i])] = i;
  }
  if (padded(a)) {
    if (text.size() % 4 != 0) {
      return Fail("illegal base64 data: length");
    }
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
      pad++;
    }
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return Fail("illegal base64 data: length");
  }
  // Written through a pointer into a buffer sized up front: images run to tens of MiB, and a
  // per-byte append is slow in unoptimised and sanitizer builds.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* w = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = val[in[i]];
    if (v < 0) {
      return Failf("illegal base64 data at input byte {}", i);
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *w++ = static_cast<char>(acc >> bits & 0xFF);
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  // Leftover bits must be zero, as in a strict decoder.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Failf("illegal base64 data at input byte {}", text.size() - 1);
  }
  if (text.size() % 4 == 1) {
    return Fail("illegal base64 data: length");
  }
  return out;
}

}  // namespace brellox
