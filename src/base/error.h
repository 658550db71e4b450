#pragma once
// The one error vocabulary of the companion: a value-semantic error with a text, an
// optional cause (wrapping) and an optional payload (such as a coded error).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brellox {

// Extra data an error may carry; found through wraps with Error::Find.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string text);

  // An error that carries a payload, e.g. a coded error.
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload);

  // A new error whose text is prefix + cause's text; it keeps the cause's identity and payload.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // A new error with its own text that still wraps the cause.
  static Error WrapText(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }

  // True when this error is target, or wraps it (identity, not text).
  bool Is(const Error& target) const;

  // The first payload of type P along the chain, or null.
  template <class P>
  const P* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* p = dynamic_cast<const P*>(n->payload.get())) {
        return p;
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error. [[nodiscard]] on the type itself: a dropped result is a compile error,
// so a failed write or parse is never lost silently.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The error of a failed Result, for the common "if (!r) return ..." path.
#define BRELLOX_TRY(expr)                            \
  do {                                               \
    auto&& brellox_try_r = (expr);                   \
    if (!brellox_try_r) {                            \
      return std::unexpected(brellox_try_r.error()); \
    }                                                \
  } while (0)

// Assigns the value of a Result to lhs, or returns its error from the enclosing function:
//   BRELLOX_ASSIGN_OR_RETURN(auto text, files::ReadFile(path));
#define BRELLOX_ASSIGN_OR_RETURN(lhs, expr) \
  BRELLOX_ASSIGN_OR_RETURN_IMPL(BRELLOX_CONCAT(brellox_aor_, __LINE__), lhs, expr)
#define BRELLOX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) {                                         \
    return std::unexpected(std::move(tmp).error());   \
  }                                                   \
  lhs = std::move(*tmp)
#define BRELLOX_CONCAT(a, b) BRELLOX_CONCAT_INNER(a, b)
#define BRELLOX_CONCAT_INNER(a, b) a##b

// Sentinel errors compared by identity.
namespace errs {
const Error& EndOfInput();        // "EOF"
const Error& UnexpectedEOF();     // "unexpected EOF"
const Error& Cancelled();         // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
}  // namespace errs

}  // namespace brellox

template <>
struct fmt::formatter<brellox::Error> : fmt::formatter<std::string_view> {
  auto format(const brellox::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
