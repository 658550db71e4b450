#include "claude/adapter.h"

// Decisions:
// - A task sits in Wait from the start. When the program exits, Wait ends what it left
//   running, and with it every process that still holds the output pipe; reading then ends at
//   once instead of when the watchdog gives up on a finished run. The stops of the watchdog
//   and of cancellation rely on a task inside Wait too.
// - The helper tasks (waiter, standard-error copier, standard-input writer) hold shared
//   ownership of the child and the tail. Once the child is gone they end promptly; should one
//   not (a pipe held by a process that escaped the tree), the run leaves it behind rather
//   than hang.
// - A text run's schema may have 256 KiB, but Windows takes a command line of at most 32,767
//   characters and Linux one argument of at most 128 KiB. One that does not fit goes on
//   standard input instead, in the initialize request that claude's stream-json input takes
//   before the first message: the same schema, the same run (claude then lists the same
//   StructuredOutput tool). Any schema that fits stays the last two arguments.

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "claude/parser.h"
#include "perr/perr.h"
#include "proc/child.h"
#include "proc/lines.h"
#include "proc/scratch.h"
#include "proc/tail.h"
#include "proc/watchdog.h"

#if defined(_WIN32)
#include "base/win32.h"
#endif

namespace brellox::claude {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStopGrace = 3s;
constexpr Duration kStopHard = 5s;
// How long the helper tasks get to finish once the child has been waited for.
constexpr Duration kTaskGrace = 2s;

// Why a helper task can outlive the run: a pipe still held by a process that escaped the tree.
constexpr std::string_view kLeftBehind = "a pipe held by a process that escaped the tree";

// The watchdog's reason, written by its timer task, read once the child is gone.
struct fireSlot {
  std::mutex mu;
  std::string reason;

  void set(std::string_view r) {
    std::lock_guard lk(mu);
    reason = r;
  }
  std::string get() {
    std::lock_guard lk(mu);
    return reason;
  }
};

// Linux's limit on one argument, its terminating zero included (MAX_ARG_STRLEN).
[[maybe_unused]] constexpr size_t kMaxArgument = 131072;

agent::Outcome fail(perr::Error e, agent::Result res = {}) {
  return agent::Outcome{std::move(res), ::brellox::Error(e)};
}

// Whether the schema has to leave the command line (see the decisions above).
bool schemaOnStdin([[maybe_unused]] const agent::Job& job,
                   [[maybe_unused]] const std::vector<std::string>& args) {
#if defined(_WIN32)
  return !job.Schema.empty() &&
         !brellox::win32::CommandLineFits(brellox::win32::CommandLine(job.Bin, args));
#else
  return job.Schema.size() >= kMaxArgument;
#endif
}

}  // namespace

std::vector<std::string> Args(const agent::Job& job, const std::string& mcpPath,
                              const std::string& systemPath) {
  int64_t turns = job.MaxTurns < 1 ? kDefaultMaxTurns : job.MaxTurns;
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--input-format",
                                   "stream-json",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   mcpPath,
                                   "--allowedTools",
                                   "mcp__brellox",
                                   "--setting-sources",
                                   "",
                                   "--disable-slash-commands",
                                   "--no-session-persistence",
                                   "--system-prompt-file",
                                   systemPath,
                                   "--max-turns",
                                   std::to_string(turns)};
  if (!job.Schema.empty()) {
    args.push_back("--json-schema");
    args.push_back(job.Schema);
  }
  return args;
}

brellox::Result<std::string> MCPConfig(std::string_view url, const Headers& headers) {
  ordered_json servers = ordered_json::object();
  if (!url.empty()) {
    servers["brellox"] = {{"type", "http"}, {"url", url}};
    if (!headers.empty()) {
      ordered_json h = ordered_json::object();
      for (const auto& [k, v] : headers) {
        h[k] = v;
      }
      servers["brellox"]["headers"] = std::move(h);
    }
  }
  ordered_json cfg = {{"mcpServers", std::move(servers)}};
  try {
    return MarshalWire(cfg);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::vector<std::string> WithCacheHome(const std::vector<std::string>& env,
                                       const std::string& dir) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env) {
    if (!HasPrefix(e, "XDG_CACHE_HOME=")) {
      out.push_back(e);
    }
  }
  out.push_back("XDG_CACHE_HOME=" + dir);
  return out;
}

brellox::Result<std::string> Input(std::string_view prompt,
                                   const std::vector<agent::Image>& images) {
  ordered_json content = ordered_json::array();
  for (const auto& img : images) {
    content.push_back(
        {{"type", "image"},
         {"source", {{"type", "base64"}, {"media_type", img.MediaType}, {"data", img.Data}}}});
  }
  content.push_back({{"type", "text"}, {"text", prompt}});
  ordered_json msg = {{"type", "user"},
                      {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  try {
    return MarshalWire(msg) + "\n";
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

agent::Outcome Adapter::Run(const Token& token, const agent::Job& job, const agent::Hooks& hooks,
                            const agent::Sink& sink) {
  const agent::Hooks h = hooks.Safe();
  const std::filesystem::path files = PathFromUTF8(job.Files());
  const std::filesystem::path systemPath = files / "system.txt";
  const std::filesystem::path mcpPath = files / "mcp.json";

  if (auto w = proc::WritePrivate(systemPath, job.System); !w) {
    return fail(perr::Newf("unknown", "write system prompt: {}", w.error()));
  }
  auto cfg = MCPConfig(job.MCPURL, job.MCPHeaders);
  if (!cfg) {
    return fail(perr::New("unknown"));
  }
  if (auto w = proc::WritePrivate(mcpPath, *cfg); !w) {
    return fail(perr::Newf("unknown", "write mcp config: {}", w.error()));
  }
  auto input = Input(job.Prompt, job.Images);
  if (!input) {
    return fail(perr::New("bad_request"));
  }

  // The CLI logs the MCP server's address to its cache folder; inside the run's own folder it
  // goes when the run does, instead of staying in the user's shared cache.
  const std::filesystem::path cacheDir = files / "cache";
  if (auto made = MakeDirs(cacheDir, std::filesystem::perms::owner_all); !made) {
    return fail(perr::Newf("unknown", "cache folder: {}", made.error()));
  }
  std::vector<std::string> env = WithCacheHome(job.Env, cacheDir.string());

  std::vector<std::string> args = Args(job, mcpPath.string(), systemPath.string());
  std::string in = std::move(*input);
  if (schemaOnStdin(job, args)) {
    if (!json::accept(job.Schema)) {
      return fail(perr::New("bad_request"));
    }
    args.resize(args.size() - 2);  // "--json-schema" and the schema
    in = R"({"type":"control_request","request_id":"schema","request":{"subtype":"initialize",)"
         R"("jsonSchema":)" +
         job.Schema + "}}\n" + in;
  }

  auto started = proc::Start(job.Bin, args, env, job.Dir);
  if (!started) {
    return fail(perr::Newf("cli_crashed", "start: {}", started.error()));
  }
  std::shared_ptr<proc::Child> child = std::move(*started);
  // The helper tasks hold what they touch, so one left behind touches nothing of the run's.
  TaskGroup tasks("the claude run", h.Log);
  tasks.SetEndGrace(kTaskGrace, std::string(kLeftBehind));
  tasks.Go([child] { (void)child->Wait(); });

  auto fired = std::make_shared<fireSlot>();
  std::weak_ptr<proc::Child> weakChild = child;
  auto dog = proc::NewDog(job.Limits, [fired, weakChild](std::string_view reason) {
    fired->set(reason);
    if (auto c = weakChild.lock()) {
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
  proc::CancelWatch cancelWatch = child->StopOnCancel(token, nullptr);

  auto tail = proc::NewTail(kStderrTail);
  tasks.Go([child, tail] { (void)proc::Copy(*tail, child->Stderr); });
  tasks.Go([child, in = std::move(in)] {
    (void)child->Stdin.Write(in);
    (void)child->Stdin.Close();
  });

  Parser parser(
      [&sink](const events::Event& e) {
        if (sink) {
          sink(e);
        }
      },
      h.RateLimit);
  if (!job.Schema.empty()) {
    parser.AllowTool(kStructuredOutputTool);
  }
  bool stopped = false;
  auto read = proc::ReadLines(child->Stdout, [&](std::string_view line) {
    dog->Touch();
    h.Touch();
    parser.Line(line);
    // A copy may behave during the checks and not in the turn: what it says it offers or
    // calls is checked on every line, and a tool of its own ends the run at once.
    if (!stopped && !parser.foreignTool().empty()) {
      stopped = true;
      child->Kill();
    }
  });
  if (!read) {
    child->Kill();
  }
  parser.flush();
  auto exited = child->Wait();
  dog->Stop();
  cancelWatch.Release();
  tasks.JoinWithin(kTaskGrace, kLeftBehind);
  if (std::string t = tail->String(); !t.empty()) {
    h.Log(fmt::format("claude stderr tail: {}", t));
  }

  if (const std::string& tool = parser.foreignTool(); !tool.empty()) {
    agent::Result partial;
    partial.Tools = parser.tools();
    partial.InitSeen = parser.initSeen();
    return fail(perr::Newf("cli_unsupported", "the CLI offered or called the tool {}, which it "
                           "must not have", Quote(tool)),
                std::move(partial));
  }
  if (std::string reason = fired->get(); !reason.empty()) {
    return fail(perr::Newf("cli_hung", "watchdog: {}", reason));
  }
  if (token.Fired()) {
    return fail(perr::New("cancelled"));
  }
  if (!read) {
    return fail(perr::Newf("cli_crashed", "output: {}", read.error()));
  }

  agent::Result partial;
  partial.Tools = parser.tools();
  partial.InitSeen = parser.initSeen();
  std::optional<perr::Error> failure = parser.Failure();
  if (!failure && parser.done()) {
    agent::Result res = std::move(partial);
    res.Text = parser.finalText();
    res.JSON = parser.structured();
    res.Usage = parser.usage();
    return agent::Outcome{std::move(res), std::nullopt};
  }
  if (!failure) {
    if (h.Unreachable()) {
      return fail(perr::New("mcp_unreachable"), std::move(partial));
    }
    return fail(perr::Newf("cli_crashed", "{}", exited ? "no result" : exited.error().Text()),
                std::move(partial));
  }
  if (failure->Code == "unknown" && h.Unreachable()) {
    return fail(perr::New("mcp_unreachable"), std::move(partial));
  }
  return fail(std::move(*failure), std::move(partial));
}

}  // namespace brellox::claude
