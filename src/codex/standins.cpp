#include "codex/standins.h"

#include <fmt/format.h>

#include "fakeresponses/server.h"

namespace brellox::codex {
namespace {

using namespace std::chrono_literals;

bool hasToolOutput(const json& body) {
  for (const auto& item : body.value("input", json::array())) {
    if (item.is_object() && item.value("type", "") == "custom_tool_call_output") {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ModelStandIn>> ModelStandIn::Start(Mode mode) {
  std::unique_ptr<ModelStandIn> s(new ModelStandIn(mode));
  std::tie(s->first_, s->fireFirst_) = Token().WithCancel();
  std::tie(s->closing_, s->close_) = Token().WithCancel();
  httpd::Options o;
  o.MaxBodyBytes = fakeresponses::kMaxBody;
  o.Handle = [p = s.get()](const httpd::Request& r, httpd::ResponseWriter& w) { p->handle(r, w); };
  BRELLOX_ASSIGN_OR_RETURN(s->srv_, httpd::Server::Start(std::move(o)));
  return s;
}

ModelStandIn::~ModelStandIn() {
  close_();
  srv_->Close(2s);
}

std::string ModelStandIn::URL() const {
  return srv_->URL() + "/v1";
}

std::vector<json> ModelStandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> ModelStandIn::ProviderArgs() const {
  return codex::ProviderArgs(URL());
}

std::vector<std::string> ProviderArgs(const std::string& url) {
  return {"-c", R"(model_provider="brellox_stub")",
          "-c", R"(model_providers.brellox_stub.name="stub")",
          "-c", R"(model_providers.brellox_stub.base_url=")" + url + R"(")",
          "-c", R"(model_providers.brellox_stub.wire_api="responses")",
          "-c", "model_providers.brellox_stub.requires_openai_auth=false"};
}

void ModelStandIn::handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Method != "POST") {
    (void)w.Send(404, "404 page not found\n");
    return;
  }
  json body = json::parse(r.Body, nullptr, false);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(body);
  }
  fireFirst_();
  w.SetHeader("Content-Type", "text/event-stream");
  if (mode_ == Mode::Hold) {
    if (!w.Start(200)) {
      return;
    }
    (void)w.Write(fakeresponses::Event(
        "response.created", {{"type", "response.created"},
                             {"response", {{"id", "resp_hold"}, {"status", "in_progress"}}}}));
    Token gone = w.Gone();
    // Either the client hangs up (the turn was interrupted) or the stand-in closes.
    auto [either, stop] = gone.WithCancel();
    auto onClose = closing_.OnFire([stop = stop] { stop(); });
    either.Wait();
    return;
  }
  std::vector<std::string> events;
  if (mode_ == Mode::ToolThenReply && !hasToolOutput(body)) {
    json item = {{"type", "custom_tool_call"}, {"id", "ctc_stub"},
                 {"call_id", "call_stub"},     {"name", "exec"},
                 {"input", kScript},           {"status", "completed"}};
    events = {
        fakeresponses::Event("response.created",
                             {{"type", "response.created"},
                              {"response", {{"id", "resp_tool"}, {"status", "in_progress"}}}}),
        fakeresponses::Event(
            "response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
        fakeresponses::Event(
            "response.completed",
            {{"type", "response.completed"},
             {"response",
              {{"id", "resp_tool"},
               {"status", "completed"},
               {"output", json::array({item})},
               {"usage", {{"input_tokens", 5}, {"output_tokens", 3}, {"total_tokens", 8}}}}}}),
    };
  } else {
    events = fakeresponses::Answer(kReply);
  }
  for (const auto& e : events) {
    if (!w.Write(e)) {
      return;
    }
  }
}

}  // namespace brellox::codex
