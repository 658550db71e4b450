/*
 * Answers MCP requests over loopback HTTP with fixed replies, so that a client can be tested
 * against known tools. Each request goes to handle, which checks the path, HTTP method and JSON
 * shape, records the call and gets the reply from answer, then sends it as plain JSON or as an
 * event stream, as the options say. Methods and Calls copy the record under the mutex that handle
 * writes it under, so a test may read while requests run.
 */
#include "testing/mcp_test_server.h"

#include <fmt/format.h>

namespace brellox::testing {
namespace {

using namespace std::chrono_literals;

const char* kSessionID = "brellox-test-session";

json tools() {
  auto tool = [](const char* name, const char* description) {
    return json{{"name", name},
                {"description", description},
                {"inputSchema",
                 {{"type", "object"},
                  {"properties", {{"message", {{"type", "string"}}}}},
                  {"required", {"message"}}}}};
  };
  return json::array(
      {tool("echo", "Echoes the message back."), tool("fail", "Always fails with the message.")});
}

// The blank line ends the event. The JSON must hold no raw newline, or the rest of it would fall
// outside the data field.
std::string sse(const json& msg) {
  return fmt::format("event: message\ndata: {}\n\n", MarshalWire(msg));
}

}  // namespace

Result<std::unique_ptr<MCPTestServer>> MCPTestServer::Start(Options opts) {
  std::unique_ptr<MCPTestServer> s(new MCPTestServer(std::move(opts)));
  httpd::Options o;
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move.
  o.Handle = [p = s.get()](const httpd::Request& r, httpd::ResponseWriter& w) { p->handle(r, w); };
  BRELLOX_ASSIGN_OR_RETURN(s->srv_, httpd::Server::Start(std::move(o)));
  return s;
}

MCPTestServer::~MCPTestServer() {
  // Closes the server while the mutex and the records that handle uses still exist.
  srv_->Close(2s);
}

std::string MCPTestServer::URL() const {
  return srv_->URL() + "/mcp";
}

std::vector<std::string> MCPTestServer::Methods() const {
  std::lock_guard lk(mu_);
  return methods_;
}

std::vector<json> MCPTestServer::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// Returns just the "result" or "error" member; handle adds "jsonrpc" and the request's id.
json MCPTestServer::answer(const std::string& method, const json& params) {
  if (method == "initialize") {
    return {{"result",
             {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "brellox-test"}, {"version", "1.0.0"}}}}}};
  }
  if (method == "tools/list") {
    return {{"result", {{"tools", tools()}}}};
  }
  if (method == "tools/call") {
    std::string name = params.value("name", "");
    json args = params.value("arguments", json::object());
    // value() throws on anything but an object, so other arguments give an empty message.
    std::string msg = args.is_object() ? args.value("message", "") : "";
    if (name == "echo") {
      return {{"result",
               {{"content", {{{"type", "text"}, {"text", "echo: " + msg}}}}, {"isError", false}}}};
    }
    // A tool that fails is still a "result", marked isError, whereas an unknown tool is a protocol
    // "error".
    if (name == "fail") {
      return {{"result", {{"content", {{{"type", "text"}, {"text", msg}}}}, {"isError", true}}}};
    }
    return {{"error", {{"code", -32602}, {"message", "unknown tool " + name}}}};
  }
  if (method == "resources/list") {
    return {{"result", {{"resources", json::array()}}}};
  }
  if (method == "resources/templates/list") {
    return {{"result", {{"resourceTemplates", json::array()}}}};
  }
  if (method == "ping") {
    return {{"result", json::object()}};
  }
  return {{"error", {{"code", -32601}, {"message", "method not found"}}}};
}

void MCPTestServer::handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Path() != "/mcp") {
    (void)w.Send(404, "");
    return;
  }
  if (r.Method == "DELETE") {
    (void)w.Send(200, "");
    return;
  }
  if (r.Method != "POST") {
    w.SetHeader("Allow", "POST, DELETE");  // no stream the server starts
    (void)w.Send(405, "");
    return;
  }
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
  // 400 below.
  json req = json::parse(r.Body, nullptr, false);
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
    (void)w.Send(400, "");
    return;
  }
  std::string method = req["method"].get<std::string>();
  json params =
      req.contains("params") && req["params"].is_object() ? req["params"] : json::object();
  {
    // Recorded before the check for an id, so notifications show up in Methods too.
    std::lock_guard lk(mu_);
    methods_.push_back(method);
    if (method == "tools/call") {
      calls_.push_back(params);
    }
  }
  w.SetHeader("Mcp-Session-Id", kSessionID);
  if (!req.contains("id")) {
    (void)w.Send(202, "");  // a notification
    return;
  }
  json msg = answer(method, params);
  msg["jsonrpc"] = "2.0";
  msg["id"] = req["id"];
  if (!opts_.EventStream) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(200, MarshalWire(msg));
    return;
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  if (!w.Start(200)) {
    return;
  }
  // Points into params, which must stay unchanged until the progress note is built.
  const json* token = nullptr;
  if (auto m = params.find("_meta"); m != params.end() && m->is_object()) {
    if (auto t = m->find("progressToken"); t != m->end()) {
      token = &*t;
    }
  }
  // The note goes out before the result, and only when the client sent a token to match it to its
  // call.
  if (method == "tools/call" && token != nullptr && !opts_.Progress.empty()) {
    json note = {
        {"jsonrpc", "2.0"},
        {"method", "notifications/progress"},
        {"params",
         {{"progressToken", *token}, {"progress", 1}, {"total", 2}, {"message", opts_.Progress}}}};
    if (!w.Write(sse(note))) {
      return;
    }
  }
  (void)w.Write(sse(msg));
}

}  // namespace brellox::testing
