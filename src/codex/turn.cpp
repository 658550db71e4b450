#include "codex/turn.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::codex {

const std::vector<std::string_view> kForbiddenItems = {
    "commandExecution", "fileChange",       "webSearch",
    "imageView",        "subAgentActivity", "collabAgentToolCall",
};

namespace {

// Typed reads that tell a member of the wrong type (the notification is then not decodable)
// from one that is absent or null (its zero value).
bool str(const json& o, const char* key, std::string& out) {
  out.clear();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool int64Of(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = int64_t(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) {
    return false;
  }
  out = v.get<int64_t>();
  return true;
}

bool optInt(const json& o, const char* key, std::optional<int64_t>& out) {
  out.reset();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return true;
  }
  int64_t v = 0;
  if (!int64Of(*it, v)) {
    return false;
  }
  out = v;
  return true;
}

bool optFloat(const json& o, const char* key, std::optional<double>& out) {
  out.reset();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return true;
  }
  if (!it->is_number()) {
    return false;
  }
  out = it->get<double>();
  return true;
}

// An optional object member: absent or null gives null, another type is a decoding failure.
bool optObject(const json& o, const char* key, json& out) {
  out = json();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return true;
  }
  if (!it->is_object()) {
    return false;
  }
  out = *it;
  return true;
}

bool objectOrNull(const json& v) {
  return v.is_object() || v.is_null();
}

std::optional<turnError> decodeTurnError(const json& v, bool& ok) {
  ok = true;
  if (v.is_null()) {
    return std::nullopt;
  }
  if (!v.is_object()) {
    ok = false;
    return std::nullopt;
  }
  turnError e;
  if (!str(v, "message", e.message)) {
    ok = false;
    return std::nullopt;
  }
  if (auto it = v.find("codexErrorInfo"); it != v.end()) {
    e.codexErrorInfo = *it;
  }
  return e;
}

const json& member(const json& o, const char* key) {
  static const json null;
  auto it = o.find(key);
  return it == o.end() ? null : *it;
}

bool forbidden(std::string_view type) {
  return std::find(kForbiddenItems.begin(), kForbiddenItems.end(), type) != kForbiddenItems.end();
}

// The decoded rawItem members that translation reads.
struct rawItem {
  std::string type, id, text, phase, tool, server;
  json arguments;
  std::optional<std::string> errorMessage;  // set when "error" is an object
  bool hasResult = false;
  json resultContent;
};

std::optional<rawItem> decodeItem(const json& v) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  rawItem it;
  if (!str(v, "type", it.type) || !str(v, "id", it.id) || !str(v, "text", it.text) ||
      !str(v, "phase", it.phase) || !str(v, "tool", it.tool) || !str(v, "server", it.server)) {
    return std::nullopt;
  }
  it.arguments = member(v, "arguments");
  json err, res;
  if (!optObject(v, "error", err) || !optObject(v, "result", res)) {
    return std::nullopt;
  }
  if (err.is_object()) {
    std::string m;
    if (!str(err, "message", m)) {
      return std::nullopt;
    }
    it.errorMessage = m;
  }
  if (res.is_object()) {
    it.hasResult = true;
    it.resultContent = member(res, "content");
  }
  return it;
}

}  // namespace

turnRun::turnRun(EmitFunc emit, agent::Hooks hooks, std::string threadID, std::string turnID)
    : emit_(std::move(emit)),
      hooks_(std::move(hooks)),
      threadID_(std::move(threadID)),
      turnID_(std::move(turnID)) {}

void turnRun::emit(const events::Event& e) const {
  if (emit_) {
    emit_(e);
  }
}

bool turnRun::ours(const json& params) const {
  std::string id;
  if (!str(params, "turnId", id)) {
    return false;
  }
  return id.empty() || id == turnID_;
}

bool turnRun::note(std::string_view method, const json& params) {
  if (!params.is_object()) {
    return false;
  }
  if (method == "error") {
    bool ok = true;
    auto e = decodeTurnError(member(params, "error"), ok);
    const json& retry = member(params, "willRetry");
    if (!ok || !(retry.is_boolean() || retry.is_null())) {
      return false;
    }
    if (!retry.is_boolean() || !retry.get<bool>()) {
      lastErr_ = e;
    }
    return false;
  }
  if (method == "item/started" || method == "item/completed") {
    std::string turnID;
    if (!str(params, "turnId", turnID)) {
      return false;
    }
    auto item = decodeItem(member(params, "item"));
    if (!item || (!turnID.empty() && turnID != turnID_)) {
      return false;
    }
    if (method == "item/started") {
      itemStarted(member(params, "item"));
    } else {
      itemCompleted(member(params, "item"));
    }
    return false;
  }
  if (method == "turn/completed") {
    const json& turn = member(params, "turn");
    if (!turn.is_object()) {
      return false;
    }
    std::string id, status;
    bool ok = true;
    if (!str(turn, "id", id) || !str(turn, "status", status)) {
      return false;
    }
    auto e = decodeTurnError(member(turn, "error"), ok);
    if (!ok || id != turnID_) {
      return false;
    }
    completed_ = true;
    turnStatus_ = status;
    turnErr_ = e;
    return true;
  }
  if (method == "item/agentMessage/delta") {
    std::string delta;
    if (!str(params, "delta", delta) || !ours(params)) {
      return false;
    }
    if (!delta.empty()) {
      emit(events::TextDelta(delta));
    }
    return false;
  }
  if (method == "item/mcpToolCall/progress") {
    std::string itemID, message;
    if (!str(params, "itemId", itemID) || !str(params, "message", message)) {
      return false;
    }
    if (!message.empty() && message != lastProgress_) {
      lastProgress_ = message;
      emit(events::ToolProgress(events::SafeID(itemID), message));
    }
    return false;
  }
  if (method == "thread/tokenUsage/updated") {
    const json& usage = member(params, "tokenUsage");
    if (!objectOrNull(usage)) {
      return false;
    }
    const json& total = usage.is_object() ? member(usage, "total") : usage;
    if (!objectOrNull(total)) {
      return false;
    }
    std::optional<int64_t> in, out;
    if (total.is_object() &&
        (!optInt(total, "inputTokens", in) || !optInt(total, "outputTokens", out))) {
      return false;
    }
    usage_ = agent::Usage{in.value_or(0), out.value_or(0)};
    return false;
  }
  if (method == "account/rateLimits/updated") {
    rateLimits(member(params, "rateLimits"));
    return false;
  }
  if (method == "mcpServer/startupStatus/updated") {
    std::string name, status;
    if (!str(params, "name", name) || !str(params, "status", status)) {
      return false;
    }
    if (name != "brellox") {
      if (foreignServer_.empty()) {
        foreignServer_ = name;
      }
      return false;
    }
    if (status == "failed") {
      unreachableReason_ = kUnreachableReason;
    }
    return false;
  }
  return false;
}

void turnRun::itemStarted(const json& raw) {
  rawItem item = *decodeItem(raw);
  if (forbidden(item.type)) {
    forbiddenItem_ = item.type;
    return;
  }
  if (item.type != "mcpToolCall") {
    return;
  }
  if (!item.server.empty() && item.server != "brellox") {
    if (foreignServer_.empty()) {
      foreignServer_ = item.server;
    }
    return;
  }
  std::string id = events::SafeID(item.id);
  json input = argsOf(item.arguments);
  items_[item.id] = itemState{item.type, item.tool, input};
  emit(events::ToolCall(item.tool));
  emit(events::ToolStart(id, item.tool, input));
}

void turnRun::itemCompleted(const json& raw) {
  rawItem item = *decodeItem(raw);
  if (forbidden(item.type)) {
    forbiddenItem_ = item.type;
    return;
  }
  if (item.type == "agentMessage") {
    if (item.text.empty()) {
      return;
    }
    messages_.push_back({item.id, item.text, item.phase});
    emit(events::Message("assistant", json::array({{{"type", "text"}, {"text", item.text}}})));
    return;
  }
  if (item.type != "mcpToolCall") {
    return;
  }
  if (!item.server.empty() && item.server != "brellox") {
    if (foreignServer_.empty()) {
      foreignServer_ = item.server;
    }
    return;
  }
  std::string id = events::SafeID(item.id);
  auto seen = items_.find(item.id);
  json input = seen != items_.end() ? seen->second.input : argsOf(item.arguments);
  bool failed = item.errorMessage && !item.errorMessage->empty();
  std::string content =
      failed ? *item.errorMessage : (item.hasResult ? contentText(item.resultContent) : "");
  emit(events::Message(
      "assistant",
      json::array({{{"type", "tool_use"}, {"id", id}, {"name", item.tool}, {"input", input}}})));
  json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (failed) {
    block["is_error"] = true;
  }
  emit(events::Message("user", json::array({block})));
  emit(events::ToolResult(id, item.tool, content, failed));
}

void turnRun::rateLimits(const json& snapshot) {
  auto ws = windows(snapshot);
  if (!ws) {
    return;
  }
  lastWindows_ = *ws;
  for (const auto& w : lastWindows_) {
    emit(events::RateLimit("allowed", w.ResetsAt, w.UsedPercent));
    hooks_.RateLimit(w);
  }
}

std::string turnRun::text() const {
  std::vector<std::string> final, all;
  for (const auto& m : messages_) {
    all.push_back(m.text);
    if (m.phase != "commentary") {
      final.push_back(m.text);
    }
  }
  return Join(final.empty() ? all : final, "\n");
}

perr::Error turnRun::failure() const {
  const std::optional<turnError>& e = turnErr_ ? turnErr_ : lastErr_;
  if (!e) {
    return perr::New("unknown");
  }
  std::string kind;
  if (e->codexErrorInfo.is_string()) {
    kind = e->codexErrorInfo.get<std::string>();
  } else if (e->codexErrorInfo.is_object() && !e->codexErrorInfo.empty()) {
    kind = e->codexErrorInfo.begin().key();
  }
  if (kind == "unauthorized") {
    return perr::New("signed_out");
  }
  if (kind == "rateLimitExceeded") {
    return perr::New("rate_limited");
  }
  if (kind == "usageLimitExceeded") {
    perr::Error out = perr::New("quota_exhausted");
    for (const auto& w : lastWindows_) {
      if (w.UsedPercent && *w.UsedPercent >= 100 && !w.ResetsAt.IsZero()) {
        return out.WithReset(w.ResetsAt);
      }
    }
    if (!lastWindows_.empty()) {
      out.WithReset(lastWindows_.front().ResetsAt);
    }
    return out;
  }
  if (kind == "contextWindowExceeded" || kind == "sessionBudgetExceeded") {
    return perr::Newf("turn_too_large", "{}", kind);
  }
  static const std::vector<std::string_view> overloaded = {
      "serverOverloaded",
      "flexUnavailable",
      "internalServerError",
      "httpConnectionFailed",
      "responseStreamDisconnected",
      "responseStreamConnectionFailed",
      "responseTooManyFailedAttempts",
  };
  if (std::find(overloaded.begin(), overloaded.end(), kind) != overloaded.end()) {
    return perr::Newf("overloaded", "{}", kind);
  }
  return perr::Newf("unknown", "turn failed: {}", kind);
}

std::optional<std::vector<agent::RateLimit>> windows(const json& snapshot) {
  if (!objectOrNull(snapshot)) {
    return std::nullopt;
  }
  std::vector<agent::RateLimit> out;
  if (snapshot.is_null()) {
    return out;
  }
  std::string reached;
  if (!str(snapshot, "rateLimitReachedType", reached)) {
    return std::nullopt;
  }
  for (const char* name : {"primary", "secondary"}) {
    json w;
    if (!optObject(snapshot, name, w)) {
      return std::nullopt;
    }
    if (w.is_null()) {
      continue;
    }
    std::optional<double> used;
    std::optional<int64_t> resets, mins;
    if (!optFloat(w, "usedPercent", used) || !optInt(w, "resetsAt", resets) ||
        !optInt(w, "windowDurationMins", mins)) {
      return std::nullopt;
    }
    agent::RateLimit rl;
    rl.Kind = windowKind(mins, name);
    rl.UsedPercent = used;
    if (resets && *resets >= 1) {
      rl.ResetsAt = Time::FromUnix(*resets).UTC();
    }
    out.push_back(std::move(rl));
  }
  return out;
}

std::string windowKind(std::optional<int64_t> minutes, std::string_view fallback) {
  if (!minutes || *minutes <= 0) {
    return std::string(fallback);
  }
  switch (*minutes) {
    case 300:
      return "five_hour";
    case 1440:
      return "day";
    case 10080:
      return "seven_day";
    default:
      break;
  }
  if (*minutes >= 40000 && *minutes <= 45000) {
    return "month";
  }
  return fmt::format("{}m", *minutes);
}

json argsOf(const json& raw) {
  if (raw.is_null()) {
    return json::object();
  }
  if (raw.is_string()) {
    auto inner = ParseJSON(raw.get<std::string>());
    if (!inner || inner->is_null()) {
      return json::object();
    }
    return *inner;
  }
  return raw;
}

std::string contentText(const json& v) {
  if (v.is_null()) {
    return "";
  }
  if (v.is_string()) {
    return v.get<std::string>();
  }
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& el : v) {
      if (el.is_object() && el.value("type", json()) == "text" && el.contains("text") &&
          el["text"].is_string()) {
        parts.push_back(el["text"].get<std::string>());
      }
    }
    return Join(parts, "\n");
  }
  return MarshalWire(v);
}

}  // namespace brellox::codex
