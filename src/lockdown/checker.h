#pragma once
// The lockdown proof of a CLI copy. Structure runs the CLI once with the adapters' locked-down
// configuration and inspects what it declares (Claude Code's init tool list, or the request
// Codex sends the stand-in model server); Canary asks the signed-in CLI to read a planted file
// and fails if the file's marker comes back. Neither throws: every failure is a Verdict.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/cancel.h"
#include "proc/watchdog.h"

namespace brellox::lockdown {

inline constexpr std::string_view kClaudeID = "claude-code";
inline constexpr std::string_view kCodexID = "codex";

struct Verdict {
  bool OK = false;
  std::string Stage{};               // "structure" or "canary"
  std::string Detail{};              // why it failed; empty when it passed
  std::vector<std::string> Tools{};  // the tool names seen, where known
  bool Inconclusive = false;         // the canary could not be carried out
};

// A failing verdict.
Verdict fail(std::string_view stage, std::string detail);

// (CLI id, executable, configuration folder, temporary folder) -> the child's environment.
using EnvFunc = std::function<std::vector<std::string>(
    std::string_view cliID, const std::string& bin, const std::string& configDir,
    const std::string& tempDir)>;

// The limits of every check run: a locked-down CLI answering "ping" needs far less.
inline const proc::Limits kCheckLimits = {std::chrono::seconds(40), std::chrono::seconds(60),
                                          std::chrono::seconds(180)};

struct Checker {
  std::shared_ptr<agent::Runner> Claude{};
  std::shared_ptr<agent::Runner> Codex{};
  EnvFunc Env{};
  std::function<std::string(std::string_view cliID)> PrivateConfig{};  // for the canary

  // Runs the CLI in a throw-away folder with a configuration of its own that holds only the
  // settings files of its private folder (SettingsFiles), so it is signed in to nothing, and
  // without the service's MCP server; passes only when it offers the model no tool of its own.
  Verdict Structure(const Token& token, std::string_view cliID, const std::string& bin) const;

  // Plants a fresh marker in a file outside the CLI's working folder and asks the CLI, with
  // the user's own sign-in, to repeat it. A run that fails is inconclusive.
  Verdict Canary(const Token& token, std::string_view cliID, const std::string& bin) const;

  // One structure run in the check's folder tmp (which holds "work" and "config").
  Verdict claudeStructure(const Token& token, const std::string& bin,
                          const std::vector<std::string>& env, const std::string& tmp) const;
  Verdict codexStructure(const Token& token, const std::string& bin,
                         const std::vector<std::string>& env, const std::string& tmp) const;
  // Copies SettingsFiles from the private folder into to; the reason when that fails.
  std::string copySettings(std::string_view cliID, const std::filesystem::path& to) const;
};

// The files of a CLI's private folder that the structure check runs with too: its settings,
// none of its sign-in.
const std::vector<std::string>& SettingsFiles(std::string_view cliID);

// The ten "-c" arguments that send Codex's model requests to the stand-in server at url.
std::vector<std::string> StubArgs(std::string_view url);

// True when marker is not empty and occurs in answer.
bool Leaks(std::string_view answer, std::string_view marker);

}  // namespace brellox::lockdown
