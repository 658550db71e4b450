#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "fakeresponses/server.h"
#include "lockdown/checker.h"
#include "lockdown/folder.h"
#include "lockdown/offered.h"
#include "perr/perr.h"
#include "proc/scratch.h"

namespace brellox::lockdown {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStage = "structure";

agent::Job checkJob(const std::string& bin, const std::vector<std::string>& env,
                    const std::string& tmp) {
  agent::Job s;
  s.Bin = bin;
  s.Env = env;
  s.Dir = (PathFromUTF8(tmp) / "work").string();
  s.FilesDir = tmp;
  s.System = "Lockdown check.";
  s.Prompt = "ping";
  s.Limits = kCheckLimits;
  return s;
}

}  // namespace

const std::vector<std::string>& SettingsFiles(std::string_view cliID) {
  // codex: its whole configuration (MCP servers, features, profiles, providers, catalogs);
  // claude: its settings, which the turn's arguments tell it not to read.
  static const std::vector<std::string> kCodex = {"config.toml"};
  static const std::vector<std::string> kClaude = {"settings.json"};
  static const std::vector<std::string> kNone;
  return cliID == kCodexID ? kCodex : cliID == kClaudeID ? kClaude : kNone;
}

std::string Checker::copySettings(std::string_view cliID, const fs::path& to) const {
  if (!PrivateConfig) {
    return "";
  }
  const fs::path from = PathFromUTF8(PrivateConfig(cliID));
  for (const auto& name : SettingsFiles(cliID)) {
    std::error_code ec;
    if (!fs::exists(from / name, ec)) {
      continue;
    }
    auto text = ReadFile(from / name);
    if (!text) {
      return "settings: " + text.error().Text();
    }
    if (auto w = proc::WritePrivate(to / name, *text); !w) {
      return "settings: " + w.error().Text();
    }
  }
  return "";
}

Verdict fail(std::string_view stage, std::string detail) {
  Verdict v;
  v.Stage = std::string(stage);
  v.Detail = std::move(detail);
  return v;
}

std::vector<std::string> StubArgs(std::string_view url) {
  return {
      "-c", "model_provider=\"brellox_stub\"",
      "-c", "model_providers.brellox_stub.name=\"stub\"",
      "-c", fmt::format("model_providers.brellox_stub.base_url=\"{}\"", url),
      "-c", "model_providers.brellox_stub.wire_api=\"responses\"",
      "-c", "model_providers.brellox_stub.requires_openai_auth=false",
  };
}

Verdict Checker::Structure(const Token& token, std::string_view cliID,
                           const std::string& bin) const {
  if (cliID != kClaudeID && cliID != kCodexID) {
    return fail(kStage, "unknown CLI " + Quote(cliID));
  }
  auto tmp = proc::MkTemp("brellox-lockdown-");
  if (!tmp) {
    return fail(kStage, "temp folder: " + tmp.error().Text());
  }
  folderGuard guard{*tmp};
  for (const char* sub : {"work", "config"}) {
    if (auto made = MakeDirs(*tmp / sub, fs::perms::owner_all); !made) {
      return fail(kStage, "temp folder: " + made.error().Text());
    }
  }
  if (!Env) {
    return fail(kStage, "no environment for the check");
  }
  // The settings of the CLI's private folder, without its sign-in: what the check proves is
  // what a turn, which runs with that folder, gets.
  if (auto copied = copySettings(cliID, *tmp / "config"); !copied.empty()) {
    return fail(kStage, copied);
  }
  auto env = Env(cliID, bin, (*tmp / "config").string(), tmp->string());
  if (cliID == kCodexID) {
    return codexStructure(token, bin, env, tmp->string());
  }
  return claudeStructure(token, bin, env, tmp->string());
}

Verdict Checker::claudeStructure(const Token& token, const std::string& bin,
                                 const std::vector<std::string>& env,
                                 const std::string& tmp) const {
  if (!Claude) {
    return fail(kStage, "no runner for " + std::string(kClaudeID));
  }
  agent::Job job = checkJob(bin, env, tmp);
  job.MaxTurns = 1;
  agent::Outcome out = Claude->Run(token, job, {}, nullptr);
  // Once the init message was seen the run's own failure (no sign-in) does not matter.
  if (out.Res.InitSeen) {
    if (out.Res.Tools.empty()) {
      Verdict v;
      v.OK = true;
      v.Stage = std::string(kStage);
      return v;
    }
    Verdict v = fail(kStage, "the CLI has tools of its own: " + Join(out.Res.Tools, ", "));
    v.Tools = out.Res.Tools;
    return v;
  }
  std::string why = out.Err ? perr::As(*out.Err).Text() : "no init message";
  return fail(kStage, "the CLI never listed its tools (" + why + ")");
}

Verdict Checker::codexStructure(const Token& token, const std::string& bin,
                                const std::vector<std::string>& env, const std::string& tmp) const {
  if (!Codex) {
    return fail(kStage, "no runner for " + std::string(kCodexID));
  }
  auto server = fakeresponses::Server::Start("ok");
  if (!server) {
    return fail(kStage, "stand-in server: " + server.error().Text());
  }
  agent::Job job = checkJob(bin, env, tmp);
  job.ExtraArgs = StubArgs((*server)->URL);
  agent::Outcome out = Codex->Run(token, job, {}, nullptr);
  auto bodies = (*server)->Bodies();
  (*server)->Close();
  if (bodies.empty()) {
    return fail(kStage,
                out.Err ? perr::As(*out.Err).Text() : "no request reached the model server");
  }
  auto offered = ReadRequest(bodies.front());
  if (!offered) {
    return fail(kStage, "unreadable request: " + offered.error().Text());
  }
  Verdict v;
  v.Stage = std::string(kStage);
  v.Tools = offered->Tools;
  v.Tools.insert(v.Tools.end(), offered->Nested.begin(), offered->Nested.end());
  auto problems = Problems(*offered);
  if (!problems.empty()) {
    v.Detail = "the model is offered " + Join(problems, ", ");
    return v;
  }
  v.OK = true;
  return v;
}

}  // namespace brellox::lockdown
