/*
 * Builds the one-key JSON reply of a finished run. Plain text passes through untouched, while a
 * structured run tries its JSON field and then its unfenced text.
 */
#include "run/answer.h"

#include <string_view>

#include "base/text.h"
#include "perr/perr.h"

namespace brellox::run {
namespace {

constexpr std::string_view kFence = "```";

std::string_view unfence(std::string_view s) {
  s = TrimSpace(s);
  if (HasPrefix(s, "```json")) {
    s.remove_prefix(7);
  }
  // Each fence check stands alone, so "```json 42" gives 42. Another label stays in the text:
  // "```yaml" leaves "yaml", which then fails to parse.
  if (HasPrefix(s, kFence)) {
    s.remove_prefix(kFence.size());
  }
  if (HasSuffix(s, kFence)) {
    s.remove_suffix(kFence.size());
  }
  return TrimSpace(s);
}

json reply(const char* key, json value) {
  json r = json::object();
  r[key] = std::move(value);
  return r;
}

}  // namespace

brellox::Result<json> Answer(bool structured, const agent::Result& res) {
  if (!structured) {
    return reply("text", res.Text);
  }
  if (!res.JSON.empty()) {
    if (auto v = ParseJSON(res.JSON)) {
      return reply("json", std::move(*v));
    }
  }
  if (auto v = ParseJSON(unfence(res.Text))) {
    return reply("json", std::move(*v));
  }
  return std::unexpected(perr::Newf("unknown", "the answer is not JSON"));
}

}  // namespace brellox::run
