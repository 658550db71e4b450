#include "base/error.h"

namespace brellox {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, std::move(payload)}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.Text();
  return WrapText(std::move(text), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) {
      return true;
    }
  }
  return false;
}

namespace errs {
const Error& EndOfInput() {
  static const Error e("EOF");
  return e;
}
const Error& UnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}
const Error& Cancelled() {
  static const Error e("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}
}  // namespace errs

}  // namespace brellox
