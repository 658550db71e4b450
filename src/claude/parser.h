#pragma once
// Reads Claude Code's stream-json output one line at a time: emits the events shown while the
// run is in progress and keeps what the adapter needs at the end (result, usage, tool list,
// and enough about errors and rate limits to name a failure).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "claude/rawjson.h"
#include "events/events.h"
#include "perr/perr.h"

namespace brellox::claude {

// Names of the service's tools arrive with this prefix; they are reported without it.
inline constexpr std::string_view kToolPrefix = "mcp__brellox__";
// The CLI's own tool through which a run with a schema hands over its structured answer.
inline constexpr std::string_view kStructuredOutputTool = "StructuredOutput";

// One parser per run, used by one task only.
class Parser {
 public:
  using EmitFunc = std::function<void(const events::Event&)>;
  using RateLimitFunc = std::function<void(const agent::RateLimit&)>;

  // Either function may be empty.
  Parser(EmitFunc emit, RateLimitFunc onRateLimit);

  // A tool of the CLI's own that this run may list and call (the structured answer of a run
  // with a schema); any other that is not the service's stops the run.
  void AllowTool(std::string_view name) { allowed_.emplace_back(name); }
  // Consumes one output line. Never fails: lines that are not JSON, or of an unknown shape,
  // are skipped.
  void Line(std::string_view line);
  // Emits the assistant message being assembled, if it has any block, and clears it.
  void flush();
  // After the child has exited: nothing when the run succeeded or wrote no result line (the
  // adapter decides then), else the coded error that names the failure.
  std::optional<perr::Error> Failure() const;

  // The final state, set by the result line.
  bool done() const { return done_; }
  const std::string& finalText() const { return finalText_; }
  // Raw JSON of "structured_output"; empty when there was none.
  const std::string& structured() const { return structured_; }
  const std::optional<agent::Usage>& usage() const { return usage_; }
  const std::vector<std::string>& tools() const { return tools_; }
  bool initSeen() const { return initSeen_; }
  // The first tool that is not the service's which the CLI listed in its init line or called;
  // empty while there is none. Once set, the parser takes no further line.
  const std::string& foreignTool() const { return foreign_; }

 private:
  struct apiError {
    std::string Kind;
    int64_t Status = 0;
  };
  struct pendingMsg {
    std::string id;
    json content = json::array();
  };

  void emit(events::Event e);
  void line(std::string_view text);
  void result(const rawjson::Object& l);
  void user(const rawjson::Value& message);
  void assistant(const rawjson::Value& message);
  void streamEvent(const rawjson::Value& event);
  void rateLimit(const rawjson::Value& info);
  // Notes name when it is not one of the service's tools; true when it is not.
  bool foreign(std::string_view name);

  EmitFunc emit_;
  RateLimitFunc onRateLimit_;

  bool done_ = false;
  bool isError_ = false;
  std::string subtype_;
  std::string finalText_;
  std::string structured_;
  std::string terminal_;
  int64_t apiStatus_ = 0;
  std::optional<agent::Usage> usage_;
  std::vector<std::string> tools_;
  bool initSeen_ = false;
  std::string foreign_;
  std::vector<std::string> allowed_;
  std::optional<agent::RateLimit> rejected_;
  std::unordered_map<std::string, std::string> toolNames_;
  std::optional<pendingMsg> openMessage_;
  std::optional<apiError> apiErr_;
};

// A tool name as reported: without kToolPrefix when it has it.
std::string_view ShortToolName(std::string_view name);

// The text of a tool result's content: "" for absent or null, a string as it is, the "text"
// of a list's text blocks joined by line feeds, anything else as compact JSON.
std::string resultText(const std::optional<rawjson::Value>& content);

}  // namespace brellox::claude
