/*
 * Answers each POST, whatever its path or content, with one fixed reply as a stream of server-sent
 * events, and keeps the request bodies for later inspection. Start binds the HTTP server to
 * handle, which stores the body under mu_ and then writes the events that Answer builds from
 * reply_. Bodies reads the same list under the same lock.
 */
#include "fakeresponses/server.h"

#include <fmt/format.h>

namespace brellox::fakeresponses {
namespace {

json messageItem(std::string_view status, json content) {
  return {{"type", "message"},
          {"id", "msg_stub"},
          {"role", "assistant"},
          {"status", status},
          {"content", std::move(content)}};
}

}  // namespace

// The blank line ends the event, so a client can act on it before the next one arrives.
std::string Event(std::string_view name, const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, MarshalWire(data));
}

// The whole reply travels as a single delta, and the finished item repeats it in the last two
// events, so all three texts agree.
std::vector<std::string> Answer(std::string_view reply) {
  const json done = messageItem(
      "completed",
      json::array({{{"type", "output_text"}, {"text", reply}, {"annotations", json::array()}}}));
  return {
      Event("response.created", {{"type", "response.created"},
                                 {"response", {{"id", "resp_stub"}, {"status", "in_progress"}}}}),
      Event("response.output_item.added", {{"type", "response.output_item.added"},
                                           {"output_index", 0},
                                           {"item", messageItem("in_progress", json::array())}}),
      Event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                           {"item_id", "msg_stub"},
                                           {"output_index", 0},
                                           {"content_index", 0},
                                           {"delta", reply}}),
      Event("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}),
      Event("response.completed",
            {{"type", "response.completed"},
             {"response",
              {{"id", "resp_stub"},
               {"status", "completed"},
               {"output", json::array({done})},
               {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}}}),
  };
}

Result<std::unique_ptr<Server>> Server::Start(std::string reply) {
  std::unique_ptr<Server> s(new Server(std::move(reply)));
  httpd::Options o;
  o.MaxBodyBytes = kMaxBody;
  o.PassLongBodies = true;  // a longer body is kept cut, not refused
  // The raw pointer stays valid when the unique_ptr is returned, since the Server itself does not
  // move on the heap.
  o.Handle = [p = s.get()](const httpd::Request& r, httpd::ResponseWriter& w) { p->handle(r, w); };
  BRELLOX_ASSIGN_OR_RETURN(s->srv_, httpd::Server::Start(std::move(o)));
  s->URL = fmt::format("http://{}/v1", s->srv_->Addr());
  return s;
}

Server::~Server() {
  Close();
}

void Server::Close() {
  // srv_ is still null when httpd::Server::Start failed and the half-built Server is destroyed.
  if (srv_) {
    srv_->Close(Duration(0));
  }
}

std::vector<std::string> Server::Bodies() const {
  std::lock_guard lk(mu_);
  return bodies_;
}

void Server::handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Method != "POST") {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.Send(404, "404 page not found\n");
    return;
  }
  {
    // Stored before any of the answer is sent, so a client that has seen a reply finds its body in
    // Bodies(). The lock ends here, so a slow reader does not block that call.
    std::lock_guard lk(mu_);
    bodies_.push_back(r.Body);
  }
  w.SetHeader("Content-Type", "text/event-stream");
  if (!w.Start(200)) {
    return;
  }
  for (const auto& e : Answer(reply_)) {
    if (!w.Write(e)) {
      return;  // codex hung up
    }
  }
}

}  // namespace brellox::fakeresponses
