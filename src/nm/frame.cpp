#include "nm/frame.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::nm {

const Error& ErrFrameTooLarge() {
  static const Error e("nm: frame too large");
  return e;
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

Result<std::string> Reader::Next() {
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
    return std::unexpected(ErrFrameTooLarge());
  }
  std::string payload(static_cast<size_t>(n), '\0');
  auto r = readFull(payload.data(), payload.size());
  if (!r) {
    return std::unexpected(r.error());
  }
  if (*r < n) {
    if (*r == 0) {
      return std::unexpected(errs::EndOfInput());
    }
    return std::unexpected(errs::UnexpectedEOF());
  }
  return payload;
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

std::string Marshal(const ordered_json& v) {
  return MarshalWire(v);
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
}  // namespace

Result<std::vector<std::string>> Split(std::string_view id, std::string_view text,
                                       size_t maxFrame) {
  if (text.size() <= maxFrame) {
    return std::vector<std::string>{std::string(text)};
  }
  size_t overhead = Marshal(chunk(id, 99999999, 99999999, "")).size();
  if (maxFrame < overhead + 8) {
    return Failf("nm: frame limit {} is too small", maxFrame);
  }
  size_t budget = maxFrame - overhead;
  std::vector<std::string_view> pieces;
  size_t start = 0, charge = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // Plain ASCII is by far the common case; only the rest needs decoding.
    Charge c =
        (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') ? Charge{1, 1} : escapedLen(text, i);
    if (charge + c.cost > budget) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      charge = 0;
    }
    charge += c.cost;
    i += c.len;
  }
  pieces.push_back(text.substr(start));
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (size_t k = 0; k < pieces.size(); k++) {
    std::string rec = Marshal(chunk(id, k + 1, pieces.size(), pieces[k]));
    if (rec.size() > maxFrame) {
      return Failf("nm: chunk {} is {} bytes, over {}", k + 1, rec.size(), maxFrame);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<void> Writer::Send(std::string_view id, const ordered_json& value) {
  auto frames = Split(id, Marshal(value), maxFrame_);
  if (!frames) {
    return std::unexpected(frames.error());
  }
  std::lock_guard lk(mu_);
  for (const auto& f : *frames) {
    BRELLOX_TRY(WriteFrame(out_, f));
  }
  return {};
}

}  // namespace brellox::nm
