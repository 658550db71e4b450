#include "events/events.h"

#include <cmath>
#include <random>

#include "base/random.h"
#include "base/text.h"

namespace brellox::events {
namespace {

constexpr size_t kMaxID = 120;

Event make(std::string_view kind) {
  Event e = Event::object();
  e["kind"] = kind;
  return e;
}

// Whole numbers go out without a fraction.
json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

bool safeChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string randomID() {
  auto b = RandomBytes(4);
  if (b) {
    return "t_" + HexEncode(*b);
  }
  // The secure source failing is no reason to send an empty id.
  std::random_device rd;
  return fmt::format("t_{:08x}", rd());
}

}  // namespace

Event TextDelta(std::string_view text) {
  Event e = make("text_delta");
  e["text"] = text;
  return e;
}

Event ToolCall(std::string_view name) {
  Event e = make("tool_call");
  e["toolName"] = name;
  return e;
}

Event ToolStart(std::string_view id, std::string_view name, json input) {
  Event e = make("tool_start");
  e["toolId"] = id;
  e["toolName"] = name;
  e["input"] = std::move(input);
  return e;
}

Event ToolResult(std::string_view id, std::string_view name, std::string_view content,
                 bool isError) {
  Event e = make("tool_result");
  e["toolId"] = id;
  e["toolName"] = name;
  e["content"] = content;
  e["isError"] = isError;
  return e;
}

Event ToolProgress(std::string_view id, std::string_view message) {
  Event e = make("tool_progress");
  e["message"] = message;
  if (!id.empty()) {
    e["toolId"] = SafeID(id);
  }
  return e;
}

Event Message(std::string_view role, json content) {
  Event e = make("message");
  e["role"] = role;
  e["content"] = std::move(content);
  return e;
}

Event Progress(std::string_view stage, std::string_view message, std::optional<int64_t> percent) {
  Event e = make("progress");
  e["stage"] = stage;
  if (!message.empty()) {
    e["message"] = message;
  }
  if (percent) {
    e["percent"] = *percent;
  }
  return e;
}

Event RateLimit(std::string_view status, std::optional<Time> resetsAt,
                std::optional<double> usedPercent) {
  Event e = make("rate_limit");
  e["status"] = status;
  if (resetsAt && !resetsAt->IsZero()) {
    e["resetsAt"] = resetsAt->WireText();
  }
  if (usedPercent) {
    e["usedPercent"] = number(*usedPercent);
  }
  return e;
}

std::string SafeID(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size() && out.size() < kMaxID;) {
    Rune r = DecodeRune(id, i);
    out += r.valid && safeChar(r.cp) ? static_cast<char>(r.cp) : '_';
    i += r.len;
  }
  if (out.empty()) {
    return randomID();
  }
  return out;
}

}  // namespace brellox::events
