#pragma once
// One Codex turn: the app-server's notifications translated into the event vocabulary the
// Claude Code parser produces, plus what the adapter needs to name the outcome (a forbidden
// item, the service's tool server failing to start, how a failed turn failed).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "events/events.h"
#include "perr/perr.h"

namespace brellox::codex {

// Item types the lockdown forbids; the adapter ends a turn that starts or finishes one.
extern const std::vector<std::string_view> kForbiddenItems;

inline constexpr std::string_view kUnreachableReason = "Brellox's tool server did not start";

struct turnError {
  std::string message;
  json codexErrorInfo;  // a string, or an object whose member name is the error kind
};

struct itemState {
  std::string kind;
  std::string tool;
  json input;
};

struct messageText {
  std::string id;
  std::string text;
  std::string phase;
};

class turnRun {
 public:
  using EmitFunc = std::function<void(const events::Event&)>;

  // hooks must already be safe (Hooks::Safe).
  turnRun(EmitFunc emit, agent::Hooks hooks, std::string threadID, std::string turnID);

  // Handles one notification; true when it completed this turn. Parameters of an unexpected
  // shape make it ignored.
  bool note(std::string_view method, const json& params);

  // The answer: the messages not marked "commentary", or all of them when every one is.
  std::string text() const;
  // The coded error of a turn that completed "failed" (or without a status).
  perr::Error failure() const;

  bool completed() const { return completed_; }
  const std::string& turnStatus() const { return turnStatus_; }
  const std::optional<agent::Usage>& usage() const { return usage_; }
  const std::vector<agent::RateLimit>& lastWindows() const { return lastWindows_; }
  const std::string& unreachableReason() const { return unreachableReason_; }
  const std::string& forbiddenItem() const { return forbiddenItem_; }
  // The first MCP server other than the service's that the CLI reported starting, or that a
  // tool call went to.
  const std::string& foreignServer() const { return foreignServer_; }

 private:
  bool ours(const json& params) const;
  void itemStarted(const json& item);
  void itemCompleted(const json& item);
  void rateLimits(const json& snapshot);
  void emit(const events::Event& e) const;

  EmitFunc emit_;
  agent::Hooks hooks_;
  std::string threadID_;
  std::string turnID_;
  std::map<std::string, itemState> items_;
  std::vector<messageText> messages_;
  std::string lastProgress_;
  bool completed_ = false;
  std::string turnStatus_;
  std::optional<turnError> turnErr_;
  std::optional<turnError> lastErr_;
  std::optional<agent::Usage> usage_;
  std::vector<agent::RateLimit> lastWindows_;
  std::string unreachableReason_;
  std::string forbiddenItem_;
  std::string foreignServer_;
};

// The windows of a rate-limit snapshot ("primary", then "secondary"); none when the snapshot
// has an unexpected shape.
std::optional<std::vector<agent::RateLimit>> windows(const json& snapshot);
// The name of a window of that many minutes.
std::string windowKind(std::optional<int64_t> minutes, std::string_view fallback);
// A tool call's input: the arguments, or the JSON inside a string of them; {} otherwise.
json argsOf(const json& raw);
// A tool result's content as text.
std::string contentText(const json& v);

}  // namespace brellox::codex
