#include "codex/adapter.h"

// Decisions:
// - A task sits in Wait from the start, as for Claude Code: the stops of the watchdog and of
//   cancellation rely on a task inside Wait, and when the app-server exits, Wait ends what it
//   left running, so its output ends and the client's Closed fires at once.
// - The interrupt goes out at most once, guarded by an atomic flag rather than a once-flag: the
//   cancellation task and the notification loop may both ask for it, and the second must not
//   wait 2 s for the first one's answer.
// - "Releasing" the cancellation task only signals it; it is joined after the session is
//   closed. A task inside Stop waits for the child to end, and closing the app-server's input
//   is what ends it promptly.

#include <atomic>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "codex/model_catalog.h"
#include "codex/settings.h"
#include "codex/turn.h"
#include "proc/scratch.h"
#include "proc/watchdog.h"

namespace brellox::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Duration kStopGrace = 3s;
constexpr Duration kStopHard = 5s;
constexpr Duration kCloseWait = 2s;
constexpr Duration kCloseGrace = 500ms;
constexpr Duration kCloseHard = 2s;
constexpr Duration kInterruptLimit = 2s;
// How long a helper task gets to end once the child is gone; then it is left behind.
constexpr Duration kTaskGrace = 2s;

// The run's shared slots: written by the watchdog's timer, the reading task and the
// cancellation's callback, read by the run.
struct runState {
  std::mutex mu;
  std::string reason;     // the watchdog's
  std::string forbidden;  // the last refused request's method
  std::shared_ptr<proc::Child> child;
  std::atomic<bool> interrupted{false};

  void set(std::string& slot, std::string_view v) {
    std::lock_guard lk(mu);
    slot = v;
  }
  std::string get(const std::string& slot) {
    std::lock_guard lk(mu);
    return slot;
  }
  std::shared_ptr<proc::Child> started() {
    std::lock_guard lk(mu);
    return child;
  }
};

agent::Outcome fail(perr::Error e) {
  return agent::Outcome{agent::Result{}, ::brellox::Error(e)};
}

// The coded error of a failed "initialize", "thread/start" or "turn/start".
perr::Error failure(const Token& token, runState& st, const Error& err) {
  if (std::string r = st.get(st.reason); !r.empty()) {
    return perr::Newf("cli_hung", "watchdog: {}", r);
  }
  if (token.Fired()) {
    return perr::New("cancelled");
  }
  if (const auto* rpc = err.Find<RPCError>()) {
    return perr::Newf("unknown", "app-server error {}: {}", rpc->Code, rpc->Message);
  }
  return perr::Newf("cli_crashed", "{}", err.Text());
}

// The string at result.<outer>.id.
Result<std::string> idOf(const json& result, const char* outer) {
  const json* o = nullptr;
  if (result.is_object() && result.contains(outer)) {
    o = &result[outer];
  }
  if (o == nullptr || o->is_null()) {
    return std::string();
  }
  if (!o->is_object()) {
    return Failf("{}: not an object", outer);
  }
  auto id = o->find("id");
  if (id == o->end() || id->is_null()) {
    return std::string();
  }
  if (!id->is_string()) {
    return Failf("{}.id: not a string", outer);
  }
  return id->get<std::string>();
}

// The MCP servers the CLI's own configuration declares, as "config/read" reports the layers
// merged (its folder's config.toml, a project's, the command line). An app-server that cannot
// answer declares none here; one started anyway still ends the turn.
Result<std::vector<std::string>> declaredServers(const Token& token, session& s,
                                                 const std::string& dir) {
  json res;
  if (auto r = s.client->Call(token, "config/read", json{{"cwd", dir}}, &res); !r) {
    if (r.error().Find<RPCError>() != nullptr) {
      return std::vector<std::string>{};
    }
    return std::unexpected(r.error());
  }
  std::vector<std::string> names;
  if (!res.is_object() || !res.contains("config") || !res["config"].is_object()) {
    return names;
  }
  const json& cfg = res["config"];
  auto servers = cfg.find("mcp_servers");
  if (servers == cfg.end() || !servers->is_object()) {
    return names;
  }
  for (const auto& [name, _] : servers->items()) {
    names.push_back(name);
  }
  return names;
}

}  // namespace

session::~session() {
  close();
}

void session::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (child) {
    (void)child->Stdin.Close();
    if (!child->Done().WaitFor(kCloseWait)) {
      child->Stop(nullptr, kCloseGrace, kCloseHard);
    }
  }
  tasks.JoinWithin(kTaskGrace, "a pipe held by a process that escaped the tree");
}

std::pair<Reply, bool> answerServer(std::string_view method) {
  auto result = [](json v) { return Reply{std::move(v), std::nullopt}; };
  auto error = [](std::string msg) { return Reply{json(), RPCError(-32601, std::move(msg))}; };
  if (method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval") {
    return {result({{"decision", "decline"}}), true};
  }
  if (method == "execCommandApproval" || method == "applyPatchApproval") {
    return {result({{"decision", "denied"}}), true};
  }
  if (method == "item/tool/call" || method == "item/permissions/requestApproval") {
    return {error("not available"), true};
  }
  if (method == "item/tool/requestUserInput") {
    return {result({{"answers", json::object()}}), false};
  }
  if (method == "mcpServer/elicitation/request") {
    return {result({{"action", "decline"}}), false};
  }
  return {error("not supported"), false};
}

std::string imageExt(std::string_view mediaType) {
  if (mediaType == "image/gif") {
    return ".gif";
  }
  if (mediaType == "image/png") {
    return ".png";
  }
  if (mediaType == "image/jpeg") {
    return ".jpg";
  }
  if (mediaType == "image/webp") {
    return ".webp";
  }
  return ".img";
}

std::expected<std::vector<std::string>, perr::Error> writeImages(
    const std::string& dir, const std::vector<agent::Image>& images) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < images.size(); i++) {
    auto data = decodeBase64(images[i].Data);
    if (!data) {
      return std::unexpected(perr::New("bad_request"));
    }
    fs::path p =
        PathFromUTF8(dir) / fmt::format("image-{}{}", i + 1, imageExt(images[i].MediaType));
    if (auto w = proc::WritePrivate(p, *data); !w) {
      return std::unexpected(perr::Newf("unknown", "write image: {}", w.error()));
    }
    paths.push_back(p.string());
  }
  return paths;
}

std::optional<perr::Error> Adapter::start(const std::vector<std::string>& args,
                                          Client::LineFunc onLine, const agent::Job& job,
                                          std::unique_ptr<session>& out, LogFunc log) {
  auto started = proc::Start(job.Bin, args, job.Env, job.Dir);
  if (!started) {
    return perr::Newf("cli_crashed", "start: {}", started.error());
  }
  auto s = std::make_unique<session>(std::move(log));
  s->child = std::move(*started);
  s->client = std::make_shared<Client>(std::shared_ptr<proc::Writer>(s->child, &s->child->Stdin));
  s->errTail = proc::NewTail(kStderrTail);
  if (onLine) {
    s->client->OnLine(std::move(onLine));
  }
  s->tasks.Go([child = s->child] { (void)child->Wait(); });
  s->tasks.Go([child = s->child, tail = s->errTail] { (void)proc::Copy(*tail, child->Stderr); });
  s->tasks.Go([child = s->child, client = s->client] { client->Run(child->Stdout); });
  out = std::move(s);
  return std::nullopt;
}

Result<void> Adapter::initialize(const Token& token, session& s) const {
  json params = {
      {"clientInfo",
       {{"name", "brellox-companion"}, {"title", "Brellox companion"}, {"version", Version}}}};
  BRELLOX_TRY(s.client->Call(token, "initialize", params));
  return s.client->Notify("initialized");
}

agent::Outcome Adapter::Run(const Token& token, const agent::Job& job, const agent::Hooks& hooks,
                            const agent::Sink& sink) {
  const agent::Hooks h = hooks.Safe();
  const fs::path files = PathFromUTF8(job.Files());
  const fs::path catalogPath = files / "model-catalog.json";

  auto catalog = CatalogFrom(token, Exec ? Exec : execx::Func(execx::Run), job.Bin, job.Env);
  if (!catalog) {
    h.Log(fmt::format("codex model catalog: {}", catalog.error()));
    return fail(perr::Newf("cli_unsupported", "model catalog: {}", catalog.error()));
  }
  if (auto w = proc::WritePrivate(catalogPath, *catalog); !w) {
    return fail(perr::Newf("unknown", "write catalog: {}", w.error()));
  }
  auto images = writeImages(files.string(), job.Images);
  if (!images) {
    return fail(images.error());
  }

  auto st = std::make_shared<runState>();
  auto dog = proc::NewDog(job.Limits, [st](std::string_view reason) {
    st->set(st->reason, reason);
    if (auto c = st->started()) {
      c->Stop(nullptr, kStopGrace, kStopHard);
    }
  });
  struct dogStop {
    std::shared_ptr<proc::Dog> d;
    ~dogStop() { d->Stop(); }
  } stopDog{dog};
  if (h.Bind) {
    h.Bind([dog] { dog->Touch(); });
  }

  std::vector<std::string> args = {"app-server"};
  for (auto& f : Flags(catalogPath.string())) {
    args.push_back(std::move(f));
  }
  args.insert(args.end(), job.ExtraArgs.begin(), job.ExtraArgs.end());

  std::unique_ptr<session> s;
  if (auto e = start(
          args,
          [dog, touch = h.Touch] {
            dog->Touch();
            touch();
          },
          job, s, h.Log)) {
    return fail(std::move(*e));
  }
  {
    std::lock_guard lk(st->mu);
    st->child = s->child;
  }
  if (!st->get(st->reason).empty()) {
    s->child->Stop(nullptr, kStopGrace, kStopHard);  // fired while the app-server was starting
  }
  s->client->OnServerRequest([st](const ServerRequest& r) {
    auto [reply, recorded] = answerServer(r.Method);
    if (recorded) {
      st->set(st->forbidden, r.Method);
    }
    return reply;
  });

  // The end of the run, whichever way: end the cancellation's watch (waiting for a stop it is
  // starting), then close the app-server.
  proc::CancelWatch onCancel;
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } onExit{[&] {
    onCancel.Release();
    s->close();
  }};

  if (auto r = initialize(token, *s); !r) {
    return fail(failure(token, *st, r.error()));
  }
  auto declared = declaredServers(token, *s, job.Dir);
  if (!declared) {
    return fail(failure(token, *st, declared.error()));
  }
  std::vector<std::string> others;
  for (auto& name : *declared) {
    // Merged with the thread's entry of the same name, it could change where the service's
    // tools go; it is not the configuration that was checked.
    if (name == "brellox") {
      return fail(perr::Newf("cli_unsupported",
                             "the CLI's own configuration declares the MCP server brellox"));
    }
    others.push_back(std::move(name));
  }
  json threadParams = {{"approvalPolicy", "never"},
                       {"baseInstructions", job.System},
                       {"cwd", job.Dir},
                       {"ephemeral", true},
                       {"sandbox", "read-only"},
                       {"serviceName", "brellox-companion"},
                       {"config", ThreadConfig(job.MCPURL, job.MCPHeaders, others)}};
  json threadRes;
  Result<std::string> threadID = std::string();
  if (auto r = s->client->Call(token, "thread/start", threadParams, &threadRes); !r) {
    threadID = std::unexpected(r.error());
  } else {
    threadID = idOf(threadRes, "thread");
  }
  if (!threadID) {
    return fail(failure(token, *st, threadID.error()));
  }

  json input = json::array();
  for (const auto& p : *images) {
    input.push_back({{"type", "localImage"}, {"path", p}});
  }
  input.push_back({{"type", "text"}, {"text", job.Prompt}, {"text_elements", json::array()}});
  json turnParams = {{"threadId", *threadID}, {"input", std::move(input)}};
  // The schema keeps the caller's member order: models follow it.
  ordered_json orderedParams;
  if (!job.Schema.empty()) {
    auto schema = ParseOrderedJSON(job.Schema);
    if (!schema) {
      return fail(perr::New("bad_request"));
    }
    orderedParams["input"] = std::move(turnParams["input"]);
    orderedParams["outputSchema"] = std::move(*schema);
    orderedParams["threadId"] = *threadID;
  }
  json turnRes;
  Result<std::string> turnID = std::string();
  if (auto r = job.Schema.empty()
                   ? s->client->Call(token, "turn/start", turnParams, &turnRes)
                   : s->client->CallOrdered(token, "turn/start", orderedParams, &turnRes);
      !r) {
    turnID = std::unexpected(r.error());
  } else {
    turnID = idOf(turnRes, "turn");
  }
  if (!turnID) {
    return fail(failure(token, *st, turnID.error()));
  }

  turnRun turn(
      [&sink](const events::Event& e) {
        if (sink) {
          sink(e);
        }
      },
      h, *threadID, *turnID);
  // Asks the app-server, once, to interrupt the turn. Waiting for its answer is bounded; without
  // the wait the request goes out and its answer is dropped, as a token's callback must not
  // block the thread that cancels.
  auto sendInterrupt = [st, client = s->client, tid = *threadID, uid = *turnID](bool wait) {
    if (st->interrupted.exchange(true)) {
      return;
    }
    auto [limit, stop] = Token().WithTimeout(kInterruptLimit);
    if (!wait) {
      stop();
    }
    (void)client->Call(limit, "turn/interrupt", json{{"threadId", tid}, {"turnId", uid}});
    stop();
  };
  auto interrupt = [sendInterrupt] { sendInterrupt(true); };
  onCancel = s->child->StopOnCancel(
      token, [sendInterrupt] { sendInterrupt(false); }, kStopGrace, kStopHard);

  const Token closed = s->client->Closed();
  while (auto n = s->client->Notes.Pop(closed)) {
    if (turn.note(n->Method, n->Params)) {
      break;
    }
    // A forbidden item ends the turn too: it means the CLI is acting on the machine.
    if (!st->get(st->forbidden).empty() || !turn.forbiddenItem().empty() ||
        !turn.foreignServer().empty()) {
      interrupt();
    }
    if (!turn.unreachableReason().empty()) {
      interrupt();
    }
  }

  if (std::string t = s->errTail->String(); !t.empty()) {
    h.Log(fmt::format("codex stderr tail: {}", t));
  }

  if (std::string r = st->get(st->reason); !r.empty()) {
    return fail(perr::Newf("cli_hung", "watchdog: {}", r));
  }
  if (token.Fired()) {
    return fail(perr::New("cancelled"));
  }
  if (std::string m = st->get(st->forbidden); !m.empty()) {
    return fail(perr::Newf("cli_unsupported", "the CLI asked for {}, which it must not have", m));
  }
  if (!turn.forbiddenItem().empty()) {
    return fail(perr::Newf("cli_unsupported", "the CLI used a {} tool, which it must not have",
                           turn.forbiddenItem()));
  }
  if (!turn.foreignServer().empty()) {
    return fail(perr::Newf("cli_unsupported",
                           "the CLI started the MCP server {}, which it must not have",
                           Quote(turn.foreignServer())));
  }
  bool unreachable = !turn.unreachableReason().empty();
  if (!unreachable && !(turn.completed() && turn.turnStatus() == "completed")) {
    unreachable = h.Unreachable();
  }
  if (unreachable) {
    perr::Error e = perr::New("mcp_unreachable");
    e.Detail = turn.unreachableReason();
    return fail(std::move(e));
  }
  if (!turn.completed()) {
    return fail(perr::Newf("cli_crashed", "app-server ended before the turn did"));
  }
  if (turn.turnStatus() == "interrupted") {
    return fail(perr::New("cancelled"));
  }
  if (turn.turnStatus() == "failed" || turn.turnStatus().empty()) {
    return fail(turn.failure());
  }

  agent::Result res;
  res.Text = turn.text();
  if (!job.Schema.empty()) {
    std::string trimmed(TrimSpace(res.Text));
    if (ParseJSON(trimmed)) {
      res.JSON = std::move(trimmed);
    }
  }
  res.Usage = turn.usage();
  return agent::Outcome{std::move(res), std::nullopt};
}

agent::Auth ParseAccount(const json& raw) {
  agent::Auth unknown{"unknown", "", "", ""};
  if (!raw.is_object()) {
    return unknown;
  }
  auto acct = raw.find("account");
  if (acct == raw.end() || acct->is_null()) {
    return agent::Auth{"signed_out", "", "", ""};
  }
  if (!acct->is_object()) {
    return unknown;
  }
  auto strOf = [&](const char* key, std::string& out) {
    auto it = acct->find(key);
    if (it == acct->end() || it->is_null()) {
      return true;
    }
    if (!it->is_string()) {
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  std::string type, email, plan;
  if (!strOf("type", type) || !strOf("email", email) || !strOf("planType", plan)) {
    return unknown;
  }
  if (type == "chatgpt") {
    return agent::Auth{"signed_in", email, plan, "chatgpt"};
  }
  if (type == "apiKey" || type == "amazonBedrock") {
    return agent::Auth{"wrong_auth", "", "", type};
  }
  return unknown;
}

agent::Quota ParseQuota(const json& raw, Time now) {
  if (!raw.is_object()) {
    return agent::Quota{"unknown", {}, Time()};
  }
  const json snapshot = raw.contains("rateLimits") ? raw["rateLimits"] : json();
  auto ws = windows(snapshot);
  if (!ws) {
    return agent::Quota{"unknown", {}, Time()};
  }
  if (ws->empty()) {
    return agent::Quota{"unknown", {}, now};
  }
  bool exhausted =
      snapshot.contains("rateLimitReachedType") && !snapshot["rateLimitReachedType"].is_null();
  for (const auto& w : *ws) {
    exhausted = exhausted || (w.UsedPercent && *w.UsedPercent >= 100);
  }
  return agent::Quota{exhausted ? "exhausted" : "known", std::move(*ws), now};
}

std::pair<agent::Auth, agent::Quota> Adapter::Probe(const Token& token, const std::string& bin,
                                                    const std::string& dir,
                                                    const std::vector<std::string>& env) const {
  const std::pair<agent::Auth, agent::Quota> unknown{agent::Auth{"unknown", "", "", ""},
                                                     agent::Quota{"unknown", {}, Time()}};
  auto [tok, stop] = token.WithTimeout(ProbeLimit);
  struct stopper {
    CancelFunc fn;
    ~stopper() { fn(); }
  } stopLimit{stop};

  agent::Job job;
  job.Bin = bin;
  job.Dir = dir;
  job.Env = env;
  std::unique_ptr<session> s;
  if (start({"app-server", "-c", "check_for_update_on_startup=false", "-c",
             "analytics.enabled=false"},
            nullptr, job, s)) {
    return unknown;
  }
  if (!initialize(tok, *s)) {
    return unknown;
  }
  json account;
  if (!s->client->Call(tok, "account/read", json{{"refreshToken", false}}, &account)) {
    return unknown;
  }
  std::pair<agent::Auth, agent::Quota> out{ParseAccount(account), unknown.second};
  if (out.first.State != "signed_in") {
    return out;
  }
  json limits;
  if (s->client->Call(tok, "account/rateLimits/read", std::nullopt, &limits)) {
    out.second = ParseQuota(limits, Time::Now());
  }
  return out;
}

}  // namespace brellox::codex
