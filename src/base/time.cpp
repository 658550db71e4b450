#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace brellox {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string format(const Time& t, bool nano) {
  int64_t local = t.Unix() + t.OffsetSeconds();
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nano && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') {
      frac.pop_back();
    }
    out += "." + frac;
  }
  int off = t.OffsetSeconds();
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    int a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += floorDiv(nsec, 1000000000);
  nsec -= floorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(floorDiv(ns, 1000000000), ns - floorDiv(ns, 1000000000) * 1000000000);
}

Time Time::Now() {
  Time t = FromSystem(std::chrono::system_clock::now());
  std::time_t now = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
#if defined(_WIN32)
  // No tm_gmtoff here: the offset is the local clock reading taken as if it were UTC, less now.
  if (localtime_s(&tm, &now) == 0) {
    t.offset_ = static_cast<int32_t>(_mkgmtime(&tm) - now);
  }
#else
  if (localtime_r(&now, &tm) != nullptr) {
    t.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  }
#endif
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                int offsetSeconds) {
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t unix = days * 86400 + hour * 3600 + min * 60 + sec - offsetSeconds;
  Time t = FromUnix(unix, nsec);
  t.offset_ = offsetSeconds;
  return t;
}

int64_t Time::Unix() const {
  return sec_ - kUnixToInternal;
}

int64_t Time::UnixNano() const {
  return Unix() * 1000000000 + nsec_;
}

std::chrono::system_clock::time_point Time::System() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(Unix()) + std::chrono::nanoseconds(nsec_)));
}

Time Time::UTC() const {
  return In(0);
}

Time Time::In(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  Time t = *this;
  int64_t total = static_cast<int64_t>(nsec_) + ns % 1000000000;
  t.sec_ += ns / 1000000000 + floorDiv(total, 1000000000);
  t.nsec_ = static_cast<int32_t>(total - floorDiv(total, 1000000000) * 1000000000);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::seconds(sec_ - o.sec_) + std::chrono::nanoseconds(nsec_ - o.nsec_);
}

bool Time::Before(const Time& o) const {
  return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
}

bool Time::After(const Time& o) const {
  return o.Before(*this);
}

std::string Time::RFC3339() const {
  return format(*this, false);
}

std::string Time::RFC3339Nano() const {
  return format(*this, true);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339: bad format"); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return bad();
  }
  size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) {
      return bad();
    }
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  return Date(y, mo, d, h, mi, se, nsec, offset);
}

}  // namespace brellox
