#pragma once
// The coded error: the only error shape that reaches the extension.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/time.h"

namespace brellox::perr {

class Error : public ErrorPayload {
 public:
  Error() = default;
  explicit Error(std::string code) : Code(std::move(code)) {}

  std::string Code;
  Time ResetsAt;  // zero when not set
  std::string Detail;

  Error& WithReset(Time t) & {
    ResetsAt = t;
    return *this;
  }
  Error&& WithReset(Time t) && {
    ResetsAt = t;
    return std::move(*this);
  }

  // The code alone, or code + ": " + detail.
  std::string Text() const;

  // As a program error that keeps this coded error for As.
  operator ::brellox::Error() const;  // NOLINT(google-explicit-constructor)
};

Error New(std::string code);

template <class... Args>
Error Newf(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  Error e(std::move(code));
  e.Detail = fmt::format(f, std::forward<Args>(args)...);
  return e;
}

// The coded error err is or wraps; any other error becomes "unknown" with its text as detail.
Error As(const ::brellox::Error& err);

// The catalog's retry flag for a code; codes the catalog does not list are retryable.
bool Retryable(std::string_view code);

}  // namespace brellox::perr
