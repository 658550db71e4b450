#pragma once
// Runs Codex once through its app-server, locked down to the service's MCP tools: an ephemeral
// read-only thread, one turn, every approval or tool request refused. Probe asks a short-lived
// app-server for the account and its rate limits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/account.h"
#include "agent/agent.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/task_group.h"
#include "codex/client.h"
#include "execx/execx.h"
#include "perr/perr.h"
#include "proc/child.h"
#include "proc/tail.h"

namespace brellox::codex {

inline constexpr size_t kStderrTail = 4096;
inline constexpr Duration kProbeLimit = std::chrono::seconds(25);

// A started app-server with a client on its pipes. Its helper tasks (waiter, standard-error
// copier, reader) hold shared ownership of what they touch.
struct session {
  std::shared_ptr<proc::Child> child;
  std::shared_ptr<Client> client;
  std::shared_ptr<proc::Tail> errTail;  // the last bytes of its standard error
  TaskGroup tasks;

  explicit session(LogFunc log = {}) : tasks("the codex app-server", std::move(log)) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();  // close() when not closed
  // Closes the app-server's input, gives it 2 s to exit, then stops it, and joins the tasks.
  void close();

 private:
  bool closed_ = false;
};

class Adapter final : public agent::Runner {
 public:
  execx::Func Exec{};                 // empty: execx::Run
  std::string Version{};              // the companion's own, reported to the app-server
  Duration ProbeLimit = kProbeLimit;  // bounds a whole Probe

  agent::Outcome Run(const Token& token, const agent::Job& job, const agent::Hooks& hooks,
                     const agent::Sink& sink) override;

  // The sign-in state and quota of the copy at bin; never fails, anything wrong is "unknown".
  std::pair<agent::Auth, agent::Quota> Probe(const Token& token, const std::string& bin,
                                             const std::string& dir,
                                             const std::vector<std::string>& env) const;

  // Starts bin with args; onLine is called for every non-blank output line.
  [[nodiscard]] static std::optional<perr::Error> start(const std::vector<std::string>& args,
                                                        Client::LineFunc onLine,
                                                        const agent::Job& job,
                                                        std::unique_ptr<session>& out,
                                                        LogFunc log = {});
  [[nodiscard]] Result<void> initialize(const Token& token, session& s) const;
};

// The answer to a request from the app-server, and whether its method is recorded as one the
// CLI must not make.
std::pair<Reply, bool> answerServer(std::string_view method);

// Writes each image as "image-<n>.<ext>" into dir; the paths in order.
[[nodiscard]] std::expected<std::vector<std::string>, perr::Error> writeImages(
    const std::string& dir, const std::vector<agent::Image>& images);

// The extension of an image file for a media type; ".img" for one of none of the four.
std::string imageExt(std::string_view mediaType);

// An account answer as a sign-in state.
agent::Auth ParseAccount(const json& raw);
// A rate-limit answer as a quota observed at now.
agent::Quota ParseQuota(const json& raw, Time now);

}  // namespace brellox::codex
