#include "claude/standins.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::claude {
namespace {

using namespace std::chrono_literals;

std::string sse(const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data["type"].get<std::string>(), MarshalWire(data));
}

// The offered tool the model calls, or "".
std::string echoTool(const json& body) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) {
    return "";
  }
  for (const auto& t : *tools) {
    std::string name = t.value("name", "");
    if (HasSuffix(name, "echo")) {
      return name;
    }
  }
  return "";
}

bool hasToolResult(const json& body) {
  for (const auto& m : body.value("messages", json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) {
      continue;
    }
    for (const auto& b : m["content"]) {
      if (b.value("type", "") == "tool_result") {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<MessagesStandIn>> MessagesStandIn::Start() {
  std::unique_ptr<MessagesStandIn> s(new MessagesStandIn());
  httpd::Options o;
  o.Handle = [p = s.get()](const httpd::Request& r, httpd::ResponseWriter& w) { p->handle(r, w); };
  BRELLOX_ASSIGN_OR_RETURN(s->srv_, httpd::Server::Start(std::move(o)));
  return s;
}

MessagesStandIn::~MessagesStandIn() {
  srv_->Close(2s);
}

std::vector<json> MessagesStandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void MessagesStandIn::handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Method != "POST" || r.Path() != "/v1/messages") {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(404, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})");
    return;
  }
  json body = json::parse(r.Body, nullptr, false);
  if (body.is_discarded()) {
    (void)w.Send(400, "");
    return;
  }
  {
    std::lock_guard lk(mu_);
    requests_.push_back(body);
  }
  const bool answered = hasToolResult(body);
  std::string tool = answered ? "" : echoTool(body);
  std::string id = answered ? "msg_standin_02" : "msg_standin_01";
  json usage = {{"input_tokens", kInputTokens}, {"output_tokens", kOutputTokens}};

  if (!body.value("stream", false)) {
    json content = json::array();
    if (tool.empty()) {
      content.push_back({{"type", "text"}, {"text", kReply}});
    } else {
      content.push_back({{"type", "tool_use"},
                         {"id", "toolu_standin_01"},
                         {"name", tool},
                         {"input", {{"message", "hi"}}}});
    }
    json msg = {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", body.value("model", "")},
                {"content", content},
                {"stop_reason", tool.empty() ? "end_turn" : "tool_use"},
                {"stop_sequence", nullptr},
                {"usage", usage}};
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(200, MarshalWire(msg));
    return;
  }

  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  std::vector<json> evs;
  evs.push_back({{"type", "message_start"},
                 {"message",
                  {{"id", id},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", body.value("model", "")},
                   {"content", json::array()},
                   {"stop_reason", nullptr},
                   {"stop_sequence", nullptr},
                   {"usage", {{"input_tokens", kInputTokens}, {"output_tokens", 1}}}}}});
  if (tool.empty()) {
    evs.push_back({{"type", "content_block_start"},
                   {"index", 0},
                   {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const char* part : {"Hello from", " the stand-in", " model."}) {
      evs.push_back({{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", part}}}});
    }
  } else {
    evs.push_back({{"type", "content_block_start"},
                   {"index", 0},
                   {"content_block",
                    {{"type", "tool_use"},
                     {"id", "toolu_standin_01"},
                     {"name", tool},
                     {"input", json::object()}}}});
    evs.push_back(
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"message": "hi"})"}}}});
  }
  evs.push_back({{"type", "content_block_stop"}, {"index", 0}});
  evs.push_back(
      {{"type", "message_delta"},
       {"delta",
        {{"stop_reason", tool.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
       {"usage", {{"output_tokens", kOutputTokens}}}});
  evs.push_back({{"type", "message_stop"}});
  for (const auto& e : evs) {
    if (!w.Write(sse(e))) {
      return;
    }
  }
}

Result<std::unique_ptr<MCPStandIn>> MCPStandIn::Start() {
  std::unique_ptr<MCPStandIn> s(new MCPStandIn());
  httpd::Options o;
  o.Handle = [p = s.get()](const httpd::Request& r, httpd::ResponseWriter& w) { p->handle(r, w); };
  BRELLOX_ASSIGN_OR_RETURN(s->srv_, httpd::Server::Start(std::move(o)));
  return s;
}

MCPStandIn::~MCPStandIn() {
  srv_->Close(2s);
}

std::vector<json> MCPStandIn::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void MCPStandIn::handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Path() != "/mcp") {
    (void)w.Send(404, "");
    return;
  }
  if (r.Method != "POST") {
    // No server-initiated stream.
    w.SetHeader("Allow", "POST");
    (void)w.Send(405, "");
    return;
  }
  json req = json::parse(r.Body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    (void)w.Send(400, "");
    return;
  }
  if (!req.contains("id")) {
    (void)w.Send(202, "");  // a notification
    return;
  }
  std::string method = req.value("method", "");
  json params = req.value("params", json::object());
  json answer = {{"jsonrpc", "2.0"}, {"id", req["id"]}};
  if (method == "initialize") {
    answer["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                        {"capabilities", {{"tools", json::object()}}},
                        {"serverInfo", {{"name", "brellox-standin"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    answer["result"] = {{"tools",
                         {{{"name", "echo"},
                           {"description", "Echoes the message back."},
                           {"inputSchema",
                            {{"type", "object"},
                             {"properties", {{"message", {{"type", "string"}}}}},
                             {"required", {"message"}}}}}}}};
  } else if (method == "tools/call") {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(params);
    }
    std::string msg = params.contains("arguments") ? params["arguments"].value("message", "") : "";
    answer["result"] = {{"content", {{{"type", "text"}, {"text", "echo: " + msg}}}},
                        {"isError", false}};
  } else if (method == "ping") {
    answer["result"] = json::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  w.SetHeader("Content-Type", "application/json");
  (void)w.Send(200, MarshalWire(answer));
}

}  // namespace brellox::claude
