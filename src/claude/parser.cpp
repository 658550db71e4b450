#include "claude/parser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/text.h"

namespace brellox::claude {
namespace {

using rawjson::Object;
using rawjson::Value;

// Typed reads of optional members: absent and null leave out unchanged. False when the member
// is there with another type: the line (or block) then does not have the shape read here.
bool readString(const Object& o, std::string_view key, std::string& out) {
  auto v = o.Get(key);
  if (!v) {
    return true;
  }
  if (!v->IsString()) {
    return false;
  }
  out = v->String();
  return true;
}

bool readBool(const Object& o, std::string_view key, bool& out) {
  auto v = o.Get(key);
  if (!v) {
    return true;
  }
  if (!v->IsBool()) {
    return false;
  }
  out = v->Bool();
  return true;
}

bool readNumber(const Object& o, std::string_view key, std::optional<double>& out) {
  auto v = o.Get(key);
  if (!v) {
    return true;
  }
  if (!v->IsNumber()) {
    return false;
  }
  out = v->Number();
  return true;
}

bool readInt(const Object& o, std::string_view key, int64_t& out) {
  auto v = o.Get(key);
  if (!v) {
    return true;
  }
  if (!v->IsNumber()) {
    return false;
  }
  out = v->Int();
  return true;
}

// An HTTP status given as any JSON: only a number counts.
int64_t statusOf(const Object& o) {
  auto v = o.Get("api_error_status");
  return v && v->IsNumber() ? v->Int() : 0;
}

// A value the parser passes on whole, as the JSON library's value (null when that library
// refuses it, such as text that is not UTF-8).
json toJSON(const Value& v) {
  json j = json::parse(v.Text(), nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::optional<Object> objectOf(const std::optional<Value>& v) {
  if (!v || !v->IsObject()) {
    return std::nullopt;
  }
  return Object::Parse(v->Text());
}

agent::RateLimit window(std::string kind, std::string status, std::optional<double> resets,
                        std::optional<double> utilization) {
  agent::RateLimit w;
  w.Kind = std::move(kind);
  w.Status = std::move(status);
  if (utilization) {
    // Reported either as a fraction or already as a percentage.
    w.UsedPercent = *utilization <= 1 ? *utilization * 100 : *utilization;
  }
  if (resets && *resets > 0 && *resets < 9.2e18) {
    w.ResetsAt = Time::FromUnix(static_cast<int64_t>(*resets)).UTC();
  }
  return w;
}

// One {"status", "resetsAt", "utilization"} record (also the info itself).
bool readWindow(const Object& o, std::string& status, std::optional<double>& resets,
                std::optional<double>& utilization) {
  return readString(o, "status", status) && readNumber(o, "resetsAt", resets) &&
         readNumber(o, "utilization", utilization);
}

}  // namespace

std::string_view ShortToolName(std::string_view name) {
  if (HasPrefix(name, kToolPrefix)) {
    name.remove_prefix(kToolPrefix.size());
  }
  return name;
}

std::string resultText(const std::optional<Value>& content) {
  if (!content || content->IsNull()) {
    return "";
  }
  if (content->IsString()) {
    return content->String();
  }
  if (content->IsArray()) {
    std::string out;
    bool first = true;
    for (const auto& el : rawjson::Elements(content->Text()).value_or(std::vector<Value>{})) {
      auto o = objectOf(el);
      if (!o) {
        continue;
      }
      auto type = o->Get("type");
      auto text = o->Get("text");
      if (!type || !type->IsString() || type->String() != "text" || !text || !text->IsString()) {
        continue;
      }
      if (!first) {
        out += '\n';
      }
      out += text->String();
      first = false;
    }
    return out;
  }
  json j = json::parse(content->Text(), nullptr, false);
  return j.is_discarded() ? std::string(content->Text()) : MarshalWire(j);
}

Parser::Parser(EmitFunc emit, RateLimitFunc onRateLimit)
    : emit_(std::move(emit)), onRateLimit_(std::move(onRateLimit)) {}

void Parser::emit(events::Event e) {
  if (emit_) {
    emit_(e);
  }
}

bool Parser::foreign(std::string_view name) {
  if (HasPrefix(name, kToolPrefix) ||
      std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end()) {
    return false;
  }
  if (foreign_.empty()) {
    foreign_ = name.empty() ? "(unnamed)" : std::string(name);
  }
  return true;
}

void Parser::Line(std::string_view text) {
  // Past a foreign tool nothing more is shown: the run is being stopped.
  if (!foreign_.empty()) {
    return;
  }
  // Every read above checks the type it takes; a surprise in the JSON library still only
  // skips the line, as any other line of an unexpected shape.
  try {
    line(text);
  } catch (const json::exception&) {
  }
}

void Parser::line(std::string_view text) {
  auto l = Object::Parse(text);
  std::string type;
  if (!l || !readString(*l, "type", type)) {
    return;
  }
  if (type == "stream_event") {
    if (auto ev = l->Get("event")) {
      streamEvent(*ev);
    }
  } else if (type == "assistant") {
    bool isAPIError = false;
    if (!readBool(*l, "is_api_error_message", isAPIError)) {
      return;
    }
    if (isAPIError) {
      apiError e;
      if (!readString(*l, "error", e.Kind)) {
        return;
      }
      e.Status = statusOf(*l);
      apiErr_ = std::move(e);
      return;
    }
    if (auto m = l->Get("message")) {
      assistant(*m);
    }
  } else if (type == "user") {
    if (auto m = l->Get("message")) {
      user(*m);
    }
  } else if (type == "result") {
    result(*l);
  } else if (type == "system") {
    std::string subtype;
    if (!readString(*l, "subtype", subtype) || subtype != "init") {
      return;
    }
    std::vector<std::string> names;
    if (auto tools = l->Get("tools")) {
      auto els = tools->IsArray() ? rawjson::Elements(tools->Text()) : std::nullopt;
      if (!els) {
        return;
      }
      for (const auto& t : *els) {
        if (!t.IsString()) {
          return;
        }
        names.push_back(t.String());
      }
    }
    initSeen_ = true;
    tools_ = std::move(names);
    for (const auto& n : tools_) {
      if (foreign(n)) {
        break;
      }
    }
  } else if (type == "rate_limit_event") {
    if (auto info = l->Get("rate_limit_info")) {
      rateLimit(*info);
    }
  }
}

void Parser::result(const Object& l) {
  bool isError = false;
  std::string subtype, terminal;
  if (!readBool(l, "is_error", isError) || !readString(l, "subtype", subtype) ||
      !readString(l, "terminal_reason", terminal)) {
    return;
  }
  std::optional<agent::Usage> usage;
  if (auto u = l.Get("usage")) {
    auto uo = objectOf(u);
    int64_t in = 0, out = 0, create = 0, read = 0;
    if (!uo || !readInt(*uo, "input_tokens", in) || !readInt(*uo, "output_tokens", out) ||
        !readInt(*uo, "cache_creation_input_tokens", create) ||
        !readInt(*uo, "cache_read_input_tokens", read)) {
      return;
    }
    usage = agent::Usage{in + create + read, out};
  }
  flush();
  done_ = true;
  isError_ = isError;
  subtype_ = std::move(subtype);
  terminal_ = std::move(terminal);
  apiStatus_ = statusOf(l);
  if (auto r = l.Find("result")) {
    if (r->IsString()) {
      finalText_ = r->String();
    } else if (r->IsNull()) {
      finalText_.clear();
    }
  }
  if (auto s = l.Get("structured_output")) {
    structured_ = std::string(s->Text());
  }
  if (usage) {
    usage_ = usage;
  }
}

void Parser::user(const Value& message) {
  auto m = objectOf(message);
  if (!m) {
    return;
  }
  auto content = m->Get("content");
  if (!content || !content->IsArray()) {
    return;
  }
  auto els = rawjson::Elements(content->Text());
  if (!els) {
    return;
  }
  struct block {
    std::string type, id;
    bool isErr = false;
    std::optional<Value> content;
  };
  std::vector<block> in;
  for (const auto& el : *els) {
    auto b = objectOf(el);
    block blk;
    if (!b || !readString(*b, "type", blk.type) || !readString(*b, "tool_use_id", blk.id) ||
        !readBool(*b, "is_error", blk.isErr)) {
      return;
    }
    blk.content = b->Get("content");
    in.push_back(std::move(blk));
  }
  flush();
  struct res {
    std::string id, text;
    bool isErr;
  };
  std::vector<res> results;
  json blocks = json::array();
  for (const auto& b : in) {
    if (b.type != "tool_result") {
      continue;
    }
    std::string id = events::SafeID(b.id);
    std::string text = resultText(b.content);
    json out = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
    if (b.isErr) {
      out["is_error"] = true;
    }
    blocks.push_back(std::move(out));
    results.push_back(res{std::move(id), std::move(text), b.isErr});
  }
  if (results.empty()) {
    return;
  }
  emit(events::Message("user", std::move(blocks)));
  for (const auto& r : results) {
    auto it = toolNames_.find(r.id);
    emit(events::ToolResult(r.id, it == toolNames_.end() ? "" : it->second, r.text, r.isErr));
  }
}

void Parser::assistant(const Value& message) {
  auto m = objectOf(message);
  std::string id;
  if (!m || !readString(*m, "id", id)) {
    return;
  }
  struct block {
    std::string type, text, id, name;
    std::optional<Value> input;
  };
  std::vector<block> in;
  if (auto content = m->Get("content")) {
    auto els = content->IsArray() ? rawjson::Elements(content->Text()) : std::nullopt;
    if (!els) {
      return;
    }
    for (const auto& el : *els) {
      auto b = objectOf(el);
      block blk;
      if (!b || !readString(*b, "type", blk.type) || !readString(*b, "text", blk.text) ||
          !readString(*b, "id", blk.id) || !readString(*b, "name", blk.name)) {
        return;
      }
      blk.input = b->Get("input");
      in.push_back(std::move(blk));
    }
  }
  if (!openMessage_ || openMessage_->id != id) {
    flush();
    openMessage_ = pendingMsg{id, json::array()};
  }
  for (auto& b : in) {
    if (b.type == "text") {
      if (!b.text.empty()) {
        openMessage_->content.push_back({{"type", "text"}, {"text", std::move(b.text)}});
      }
    } else if (b.type == "tool_use") {
      if (foreign(b.name)) {
        return;
      }
      std::string toolID = events::SafeID(b.id);
      std::string name(ShortToolName(b.name));
      toolNames_[toolID] = name;
      json input = b.input ? toJSON(*b.input) : json::object();
      openMessage_->content.push_back(
          {{"type", "tool_use"}, {"id", toolID}, {"name", name}, {"input", input}});
      emit(events::ToolStart(toolID, name, std::move(input)));
    }
  }
}

void Parser::flush() {
  if (openMessage_ && !openMessage_->content.empty() && foreign_.empty()) {
    emit(events::Message("assistant", std::move(openMessage_->content)));
  }
  openMessage_.reset();
}

void Parser::streamEvent(const Value& event) {
  auto ev = objectOf(event);
  std::string type;
  if (!ev || !readString(*ev, "type", type)) {
    return;
  }
  if (type == "content_block_delta") {
    auto delta = objectOf(ev->Get("delta"));
    std::string dtype, text;
    if (!delta || !readString(*delta, "type", dtype) || !readString(*delta, "text", text) ||
        dtype != "text_delta") {
      return;
    }
    emit(events::TextDelta(text));
    return;
  }
  if (type == "content_block_start") {
    auto block = objectOf(ev->Get("content_block"));
    std::string btype, name;
    if (!block || !readString(*block, "type", btype) || !readString(*block, "name", name) ||
        btype != "tool_use") {
      return;
    }
    if (foreign(name)) {
      return;
    }
    emit(events::ToolCall(ShortToolName(name)));
  }
}

void Parser::rateLimit(const Value& infoValue) {
  auto info = objectOf(infoValue);
  std::string status, kind;
  std::optional<double> resets, utilization;
  if (!info || !readWindow(*info, status, resets, utilization) ||
      !readString(*info, "rateLimitType", kind)) {
    return;
  }
  std::vector<agent::RateLimit> windows;
  std::optional<Object> unified;
  if (auto u = info->Get("unifiedWindows")) {
    unified = objectOf(u);
    if (!unified) {
      return;
    }
  }
  if (unified && !unified->Members().empty()) {
    // By name in byte order; a name given twice counts at its last.
    std::map<std::string, Value> byName;
    for (const auto& [raw, v] : unified->Members()) {
      byName[Object::Key(raw)] = v;
    }
    for (const auto& [name, v] : byName) {
      std::string ws;
      std::optional<double> wr, wu;
      if (!v.IsNull()) {
        auto w = objectOf(v);
        if (!w || !readWindow(*w, ws, wr, wu)) {
          return;
        }
      }
      windows.push_back(window(name, std::move(ws), wr, wu));
    }
  } else {
    windows.push_back(window(kind, status, resets, utilization));
  }

  agent::RateLimit current = windows.front();
  for (const auto& w : windows) {
    if (w.Kind == kind) {
      current = w;
    }
    if (w.Status == "rejected") {
      rejected_ = w;
    }
  }
  if (!status.empty()) {
    current.Status = status;
  }
  if (current.Status == "rejected" && !rejected_) {
    rejected_ = current;
  }
  emit(events::RateLimit(current.Status, current.ResetsAt, current.UsedPercent));
  if (onRateLimit_) {
    for (const auto& w : windows) {
      onRateLimit_(w);
    }
  }
}

std::optional<perr::Error> Parser::Failure() const {
  if (!done_) {
    return std::nullopt;
  }
  if (!isError_ && (subtype_.empty() || subtype_ == "success" || subtype_ == "error_max_turns")) {
    return std::nullopt;
  }
  std::string kind = apiErr_ ? apiErr_->Kind : "";
  int64_t status = apiErr_ && apiErr_->Status != 0 ? apiErr_->Status : apiStatus_;
  Time reset = rejected_ ? rejected_->ResetsAt : Time{};
  auto limited = [&] {
    return perr::New(rejected_ ? "quota_exhausted" : "rate_limited").WithReset(reset);
  };
  if (kind == "rate_limit") {
    return limited();
  }
  if (kind == "server_error") {
    return perr::Newf("overloaded", "status {}", status);
  }
  if (kind == "billing_error") {
    return perr::New("not_entitled");
  }
  if (kind == "authentication_failed" || status == 401) {
    return perr::New("signed_out");
  }
  if (status == 403) {
    return perr::New("not_entitled");
  }
  if (status == 429) {
    return limited();
  }
  if (status >= 500) {
    return perr::Newf("overloaded", "status {}", status);
  }
  if (rejected_) {
    return perr::New("quota_exhausted").WithReset(reset);
  }
  return perr::Newf("unknown", "terminal={} subtype={} kind={}", terminal_, subtype_, kind);
}

}  // namespace brellox::claude
