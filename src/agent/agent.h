#pragma once
// The contract between the request handlers and the CLI adapters: what one run is given
// (Job, Hooks, Sink), what it hands back (Result, Outcome), and the Runner they implement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/account.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/log_func.h"
#include "events/events.h"
#include "proc/watchdog.h"

namespace brellox::agent {

// An attached image; Data is standard Base64 with padding.
struct Image {
  std::string MediaType{};
  std::string Data{};
};

// One CLI run, filled in by the caller and read-only to the adapter.
struct Job {
  std::string Bin{};               // full path of the program
  std::string Version{};           // as discovery found it
  std::vector<std::string> Env{};  // the child's whole environment, "NAME=value"
  std::string Dir{};               // working folder
  std::string FilesDir{};          // scratch files; empty: Dir
  std::string System{};
  std::string Prompt{};
  std::vector<agent::Image> Images{};  // validated by run::Images
  std::string MCPURL{};                // the local relay; empty: no MCP server
  // Headers the CLI sends with every MCP request (the relay's credential); they reach it only
  // through its private files or pipes, never its command line or environment.
  std::vector<std::pair<std::string, std::string>> MCPHeaders{};
  int64_t MaxTurns = 0;                // Claude Code: 10 when below 1
  std::string Schema{};                // raw JSON Schema; empty: free text
  proc::Limits Limits{};
  std::string ConfigDir{};               // for callers; it reaches the CLI through Env
  std::vector<std::string> ExtraArgs{};  // Codex only

  // The folder for scratch files: FilesDir, else Dir.
  const std::string& Files() const;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct Result {
  std::string Text{};
  std::string JSON{};  // raw JSON: the structured answer when a Schema was given
  std::optional<agent::Usage> Usage{};
  std::vector<std::string> Tools{};  // from the start-up record (Claude Code only)
  bool InitSeen = false;             // the start-up record was seen (Claude Code only)
};

// The MCP relay's counters (read atomically by the relay, from any task).
struct ProxyCounts {
  int64_t Requests = 0;
  int64_t Failures = 0;   // upstream call failed without any response
  int64_t Successes = 0;  // answered with an HTTP status below 400
};

// The callbacks of one run; each may be absent.
struct Hooks {
  std::function<void()> Touch{};  // a line of output (may be called from a reading task)
  // Called once before output: takes the function that resets the run's watchdog.
  std::function<void(std::function<void()>)> Bind{};
  std::function<void(const agent::RateLimit&)> RateLimit{};
  std::function<ProxyCounts()> ProxyStats{};
  LogFunc Log{};

  // A copy whose absent Touch, RateLimit and Log do nothing; Bind and ProxyStats stay absent.
  Hooks Safe() const;
  // The CLI tried to reach the service's tools and never got through: requests > 0,
  // failures > 0, successes == 0. False without ProxyStats.
  bool Unreachable() const;
};

// Where a run's events go; absent means they are discarded.
using Sink = std::function<void(const events::Event&)>;

// What Run hands back: the result, and the coded error (perr::Error) when the run failed. Some
// failures still carry Tools and InitSeen in Res (the tool-structure check reads them).
struct [[nodiscard]] Outcome {
  agent::Result Res{};
  std::optional<brellox::Error> Err{};

  bool Ok() const { return !Err.has_value(); }
};

// One CLI adapter. Run is safe to call from several tasks at once. It calls the sink and the
// RateLimit hook only from the calling task, in the order the events occur.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const Token& token, const Job& job, const Hooks& hooks, const Sink& sink) = 0;
};

}  // namespace brellox::agent
