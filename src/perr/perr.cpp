/*
 * Carries a coded error through program errors: the conversion attaches a copy as payload, and As
 * finds it again under later wraps.
 */
#include "perr/perr.h"

#include <memory>

#include "catalog/catalog.h"

namespace brellox::perr {

std::string Error::Text() const {
  if (Detail.empty()) {
    return Code;
  }
  return Code + ": " + Detail;
}

Error::operator ::brellox::Error() const {
  // The text leaves out ResetsAt; only the payload carries it.
  return ::brellox::Error::WithPayload(Text(), std::make_shared<const Error>(*this));
}

Error New(std::string code) {
  return Error(std::move(code));
}

Error As(const ::brellox::Error& err) {
  if (const Error* coded = err.Find<Error>()) {
    return *coded;
  }
  Error e("unknown");
  e.Detail = err.Text();
  return e;
}

bool Retryable(std::string_view code) {
  auto info = catalog::Get().Error(code);
  return info ? info->retryable : true;
}

}  // namespace brellox::perr
