/*
 * Both public calls go through the virtual send and differ only in sink and cap: Stream passes on
 * the caller's own, while Do puts in a sink that gathers the body in memory.
 */
#include "http/client.h"

namespace brellox::http {

namespace {

// Folds ASCII letters only, so the answer does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return "";
}

const Error& ErrTimeout() {
  static const Error e("http: timeout");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e("http: response body over the limit");
  return e;
}

const Error& ErrInvalidRequest() {
  static const Error e("http: invalid request");
  return e;
}

std::string RedactURL(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

Result<Response> Client::Stream(const Token& token, const Request& req, const Sink& sink) {
  return send(token, req, sink, req.MaxBytes);
}

Result<Response> Client::Do(const Token& token, const Request& req) {
  std::string body;
  Sink sink{.OnHeaders = {}, .OnData = [&](std::string_view d) -> Result<void> {
              body.append(d);
              return {};
            }};
  // A MaxBytes of 0 or less becomes the client's own cap here, while Stream hands it on as it is.
  // On an error the macro returns at once and the partly filled body is dropped.
  BRELLOX_ASSIGN_OR_RETURN(
      Response resp, send(token, req, sink, req.MaxBytes > 0 ? req.MaxBytes : defaultMaxBytes()));
  resp.Body = std::move(body);
  return resp;
}

}  // namespace brellox::http
