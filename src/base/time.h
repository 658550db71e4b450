#pragma once
// A point in time with a zero value (0001-01-01T00:00:00Z) and a zone offset kept for writing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox {

class Time {
 public:
  // The zero time.
  Time() = default;

  static Time Now();  // local zone offset
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Year, month (1-12), day, hours, minutes, seconds, nanoseconds, offset from UTC in seconds.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0,
                   int offsetSeconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point System() const;

  Time UTC() const;
  Time In(int offsetSeconds) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;
  bool Before(const Time& o) const;
  bool After(const Time& o) const;
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // "2006-01-02T15:04:05Z07:00": whole seconds, offset or "Z".
  std::string RFC3339() const;
  // As RFC3339 with the fraction of a second, trailing zeros trimmed.
  std::string RFC3339Nano() const;
  // UTC, whole seconds, "Z": the form sent to the extension.
  std::string WireText() const { return UTC().RFC3339(); }

  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, for writing only
};

}  // namespace brellox
