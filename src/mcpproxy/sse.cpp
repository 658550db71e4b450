#include "mcpproxy/sse.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::mcpproxy {
namespace {

// Without an escape the method can only match when the text holds its name literally; the
// escapes that could spell one of its characters are \u and \/. This spares parsing the large
// answers that stream through, and it is exact: nothing that could be a match is skipped.
bool mayBeProgress(std::string_view data) {
  return data.find("notifications/progress") != std::string_view::npos ||
         data.find("\\u") != std::string_view::npos || data.find("\\/") != std::string_view::npos;
}

void event(std::string_view ev, std::vector<progress>& out) {
  std::string data;
  bool any = false;
  while (!ev.empty()) {
    size_t nl = ev.find('\n');
    std::string_view line = ev.substr(0, nl);
    ev = nl == std::string_view::npos ? std::string_view() : ev.substr(nl + 1);
    if (!HasPrefix(line, "data:")) {
      continue;
    }
    if (any) {
      data += '\n';
    }
    data += TrimSpace(line.substr(5));
    any = true;
  }
  if (!any || !mayBeProgress(data)) {
    return;
  }
  json msg = json::parse(data, nullptr, false);
  if (!msg.is_object()) {
    return;
  }
  auto method = msg.find("method");
  auto params = msg.find("params");
  if (method == msg.end() || !method->is_string() || *method != "notifications/progress" ||
      params == msg.end() || !params->is_object()) {
    return;
  }
  auto message = params->find("message");
  if (message == params->end() || !message->is_string() ||
      message->get_ref<const std::string&>().empty()) {
    return;
  }
  auto token = params->find("progressToken");
  out.push_back({token == params->end() ? "" : tokenText(*token), message->get<std::string>()});
}

// Appends chunk with each CR LF made LF.
void appendLF(std::string& to, std::string_view chunk) {
  size_t from = 0;
  for (size_t i = chunk.find("\r\n"); i != std::string_view::npos; i = chunk.find("\r\n", from)) {
    to.append(chunk.substr(from, i - from));
    from = i + 1;
  }
  to.append(chunk.substr(from));
}

}  // namespace

std::string tokenText(const json& token) {
  switch (token.type()) {
    case json::value_t::string:
      return token.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(token.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(token.get<uint64_t>());
    case json::value_t::number_float: {
      double d = token.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return fmt::format("{}", d);
    }
    case json::value_t::null:
      return "";
    default:
      return MarshalWire(token);
  }
}

std::vector<progress> sseState::feed(std::string_view chunk) {
  std::vector<progress> out;
  if (chunk.empty()) {
    return out;
  }
  if (!pending_.empty() && pending_.back() == '\r' && chunk.front() == '\n') {
    pending_.pop_back();  // the CR of a CR LF split between chunks
  }
  scanned_ = std::min(scanned_, pending_.size());
  appendLF(pending_, chunk);
  size_t start = 0;
  // An empty line may straddle the old end: search from the last byte already searched.
  size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  for (size_t end = pending_.find("\n\n", from); end != std::string::npos;
       end = pending_.find("\n\n", start)) {
    event(std::string_view(pending_).substr(start, end - start), out);
    start = end + 2;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() > kMaxPending) {
    pending_.clear();
    scanned_ = 0;
  }
  return out;
}

}  // namespace brellox::mcpproxy
