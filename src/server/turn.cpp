// Turns and text runs. Both share one preparation (CLI lookup, platform, sign-in, lockdown) and
// one execution (slot, runner, error bookkeeping). Everything a run sets up is undone on every
// way out, in reverse order: the count and the relay's registration, the relay, the scratch
// folder; the slot is released inside execute.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "proc/scratch.h"
#include "run/answer.h"
#include "run/images.h"
#include "server/defer.h"
#include "server/server.h"

namespace brellox::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxText = 8388608;   // 8 MiB
constexpr size_t kMaxSchema = 262144;  // 256 KiB
constexpr int64_t kDefaultTurns = 10;
constexpr int64_t kMostTurns = 30;

std::unexpected<Error> coded(std::string code) {
  return std::unexpected(Error(perr::New(code)));
}

template <class... Args>
std::unexpected<Error> codedf(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(perr::Newf(std::move(code), f, std::forward<Args>(args)...)));
}

// The images member: absent, or an array of image objects.
Result<std::vector<agent::Image>> images(const json& raw) {
  std::vector<run::ImageIn> in;
  if (!raw.is_null()) {
    if (!raw.is_array()) {
      return codedf("bad_request",
                    "fields: json: cannot unmarshal {} into field images of type "
                    "[]image",
                    raw.type_name());
    }
    for (const auto& e : raw) {
      if (!e.is_object()) {
        return codedf("bad_request",
                      "fields: json: cannot unmarshal {} into field images of "
                      "type image",
                      e.type_name());
      }
      in.push_back(e.get<run::ImageIn>());
    }
  }
  return run::Images(in);
}

// The scratch folder of one run, removed with everything in it when this goes.
struct scratch {
  fs::path dir;
  ~scratch() {
    if (!dir.empty()) {
      (void)RemoveAll(dir);
    }
  }
};

// Makes the scratch folder with its "work" sub-folder, and the CLI's private configuration
// folder.
Result<void> makeScratch(std::string_view prefix, std::string_view cli, scratch& out) {
  auto dir = proc::MkTemp(prefix);
  if (!dir) {
    return codedf("unknown", "{}", dir.error().Text());
  }
  out.dir = *dir;
  (void)MakePrivateDirs(paths::ConfigDir(cli));
  if (auto made = MakeDirs(*dir / "work", fs::perms::owner_all); !made) {
    return codedf("unknown", "{}", made.error().Text());
  }
  return {};
}

}  // namespace

Result<clis::Found> Server::prepare(const Token& token, std::string_view cliID) {
  BRELLOX_ASSIGN_OR_RETURN(catalog::Provider provider, knownCLI(cliID));
  auto found = cfg.Finder->Find(token, cliID);
  if (!found) {
    return coded("cli_missing");
  }
  if (!supportedHere(found->Version, provider)) {
    return coded("cli_unsupported");
  }
  std::string state = authFor(token, *found, false).first.State;
  if (state == "signed_out" || state == "wrong_auth") {
    return coded(state);
  }
  BRELLOX_TRY(gate.Ensure(token, *found, state == "signed_in"));
  return *found;
}

agent::Outcome Server::execute(const Token& token, const clis::Found& found,
                               const agent::Sink& sink, const agent::Job& job,
                               const agent::Hooks& hooks) {
  agent::Outcome out;
  auto slot = cfg.Slots.Acquire(found.CLI);
  if (!slot) {
    out.Err = perr::Newf("unknown", "{}", slot.error().Text());
    return out;
  }
  if (!slot->Acquired()) {
    out.Err = perr::Newf("busy", "{} runs of {} are already running on this computer",
                         cfg.Slots.N == 2 ? std::string("two") : std::to_string(cfg.Slots.N),
                         found.CLI);
    return out;
  }
  out = runner(found.CLI).Run(token, job, hooks, sink);
  if (out.Err) {
    perr::Error e = perr::As(*out.Err);
    if (e.Code == "signed_out" || e.Code == "wrong_auth") {
      dropAuth(found.CLI);
    } else if (e.Code == "cli_unsupported") {
      gate.Invalidate(found, e.Detail);
    }
    logf(e.Detail.empty() ? fmt::format("{} call ended: {}", found.CLI, e.Code)
                          : fmt::format("{} call ended: {}: {}", found.CLI, e.Code, e.Detail));
  }
  return out;
}

Result<ordered_json> Server::turn(const Token& token, proto::Call& call) {
  std::string cli, system, prompt;
  json rawImages, mcp, limits;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) {
    f.Str("cli", cli).Str("system", system).Str("prompt", prompt);
    f.Raw("images", rawImages).Raw("mcp", mcp).Raw("limits", limits);
  }));
  std::string url, bearer;
  int64_t maxTurns = 0;
  // The nested objects are read by the same rules as the request's own members.
  proto::Fields mf(mcp), lf(limits);
  mf.Str("url", url).Str("token", bearer);
  lf.Int("maxTurns", maxTurns);
  for (const auto* f : {&mf, &lf}) {
    if (!f->Err().empty()) {
      return codedf("bad_request", "fields: {}", f->Err());
    }
  }
  BRELLOX_TRY(knownCLI(cli));
  if (system.size() > kMaxText || prompt.size() > kMaxText) {
    return coded("turn_too_large");
  }
  BRELLOX_ASSIGN_OR_RETURN(std::vector<agent::Image> imgs, images(rawImages));
  if (!mcpproxy::ValidateURL(url) || !mcpproxy::IsBrelloxToken(bearer)) {
    return codedf("bad_request", "mcp");
  }
  int64_t turns_ = maxTurns > 0 ? std::min(maxTurns, kMostTurns) : kDefaultTurns;

  BRELLOX_ASSIGN_OR_RETURN(clis::Found found, prepare(token, cli));
  scratch dir;
  BRELLOX_TRY(makeScratch("brellox-turn-", cli, dir));

  auto dog = std::make_shared<dogTouch>();
  mcpproxy::Config rc;
  rc.URL = url;
  rc.Token = bearer;
  rc.OnProgress = [&call](const std::string& toolID, const std::string& message) {
    call.Emit(events::ToolProgress(toolID, message));
  };
  rc.OnActivity = [dog] { dog->touch(); };
  auto started = mcpproxy::Proxy::Start(std::move(rc));
  if (!started) {
    return codedf("mcp_unreachable", "{}", started.error().Text());
  }
  std::shared_ptr<mcpproxy::Proxy> relay = std::move(*started);
  deferred closeRelay{[&relay] { relay->Close(); }};
  {
    std::lock_guard lk(mu);
    active[call.ID] = relay;
    turns++;
  }
  deferred unregister{[this, id = call.ID, &relay] {
    std::lock_guard lk(mu);
    auto it = active.find(id);
    if (it != active.end() && it->second == relay) {
      active.erase(it);
    }
    turns--;
  }};

  agent::Job job;
  job.Bin = found.Path;
  job.Version = found.Version;
  job.Env = env(cli, found.Path, paths::ConfigDir(cli).string(), dir.dir.string());
  job.Dir = (dir.dir / "work").string();
  job.FilesDir = dir.dir.string();
  job.System = std::move(system);
  job.Prompt = std::move(prompt);
  job.Images = std::move(imgs);
  job.MCPURL = relay->URL();
  job.MCPHeaders = {{std::string(mcpproxy::kCredentialHeader), relay->Credential()}};
  job.MaxTurns = turns_;
  job.Limits = cfg.Limits;
  agent::Hooks hooks;
  hooks.Bind = [dog](std::function<void()> reset) { dog->bind(std::move(reset)); };
  hooks.RateLimit = [this, cli](const agent::RateLimit& rl) { noteRateLimit(cli, rl); };
  hooks.ProxyStats = [relay] { return relay->Counts(); };
  hooks.Log = logf;

  agent::Outcome out = execute(
      token, found, [&call](const events::Event& e) { call.Emit(e); }, job, hooks);
  if (out.Err) {
    return std::unexpected(*out.Err);
  }
  ordered_json result = ordered_json::object();
  if (out.Res.Usage) {
    result["usage"] = {{"inputTokens", out.Res.Usage->InputTokens},
                       {"outputTokens", out.Res.Usage->OutputTokens}};
  }
  return result;
}

Result<ordered_json> Server::runText(const Token& token, proto::Call& call) {
  std::string cli, system, text;
  json rawImages;
  // The schema as the caller wrote it, members in their order: models follow that order.
  std::string schemaText;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) {
    f.Str("cli", cli).Str("system", system).Str("text", text);
    f.Raw("images", rawImages).RawText("schema", schemaText);
  }));
  BRELLOX_TRY(knownCLI(cli));
  if (system.size() > kMaxText || text.size() > kMaxText) {
    return coded("turn_too_large");
  }
  BRELLOX_ASSIGN_OR_RETURN(std::vector<agent::Image> imgs, images(rawImages));
  // Absent and null are both no schema; the frame was valid JSON, so only the size is left.
  if (schemaText.size() > kMaxSchema) {
    return codedf("bad_request", "schema");
  }
  bool structured = !schemaText.empty();

  BRELLOX_ASSIGN_OR_RETURN(clis::Found found, prepare(token, cli));
  scratch dir;
  BRELLOX_TRY(makeScratch("brellox-run-", cli, dir));
  {
    std::lock_guard lk(mu);
    turns++;
  }
  deferred uncount{[this] {
    std::lock_guard lk(mu);
    turns--;
  }};

  agent::Job job;
  job.Bin = found.Path;
  job.Version = found.Version;
  job.Env = env(cli, found.Path, paths::ConfigDir(cli).string(), dir.dir.string());
  job.Dir = (dir.dir / "work").string();
  job.FilesDir = dir.dir.string();
  job.System = std::move(system);
  job.Prompt = std::move(text);
  job.Images = std::move(imgs);
  job.MaxTurns = structured ? 3 : 1;
  job.Schema = schemaText;
  job.Limits = cfg.Limits;
  agent::Hooks hooks;
  hooks.Bind = [dog = std::make_shared<dogTouch>()](std::function<void()> reset) {
    dog->bind(std::move(reset));
  };
  hooks.RateLimit = [this, cli](const agent::RateLimit& rl) { noteRateLimit(cli, rl); };
  hooks.Log = logf;

  agent::Outcome out = execute(token, found, nullptr, job, hooks);
  if (out.Err) {
    return std::unexpected(*out.Err);
  }
  BRELLOX_ASSIGN_OR_RETURN(json answer, run::Answer(structured, out.Res));
  return ordered_json(answer);
}

void Server::mcpToken(const Token&, proto::Call& call) {
  std::string target, bearer;
  if (!call.Decode([&](proto::Fields& f) { f.Str("target", target).Str("token", bearer); })) {
    return;
  }
  std::shared_ptr<mcpproxy::Proxy> relay;
  {
    std::lock_guard lk(mu);
    auto it = active.find(target);
    if (it == active.end()) {
      return;
    }
    relay = it->second;
  }
  (void)relay->SetToken(bearer);
}

}  // namespace brellox::server
