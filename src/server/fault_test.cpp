// Faults around the built program: the companion killed outright mid-turn, and a browser that
// stops reading its answers. The companion is started here with plain pipes and no supervisor
// of the test's own, so nothing but the companion's own means can end what it leaves behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/random.h"
#include "build_config.h"
#include "pairing/pairing.h"
#include "testing/support.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

extern char** environ;

namespace brellox::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to be ready for events until the deadline; false when the time ran out.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r > 0) {
      return true;
    }
    if (r == 0 || errno != EINTR) {
      return false;
    }
  }
}

// The companion in serve mode on two pipes of ours, as a browser starts it.
class rawCompanion {
 public:
  rawCompanion(const std::vector<std::string>& env, const fs::path& errFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = BRELLOX_PROGRAM;
    std::string origin(build::kAllowedOrigins[0]);
    std::vector<char*> argv{program.data(), origin.data(), nullptr};
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    ::fcntl(toChild, F_SETFL, O_NONBLOCK);
  }
  ~rawCompanion() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Reap();
    }
    ::close(toChild);
    ::close(fromChild);
  }

  // Writes one frame whole; false if the companion took none of it before the deadline.
  bool Send(json msg, Clock::time_point deadline = Clock::now() + 20s) {
    msg["v"] = 2;
    std::string payload = msg.dump();
    auto n = static_cast<uint32_t>(payload.size());
    std::string f{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
    f += payload;
    std::string_view rest = f;
    while (!rest.empty()) {
      ssize_t w = ::write(toChild, rest.data(), rest.size());
      if (w > 0) {
        rest.remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      } else if (!ready(toChild, POLLOUT, deadline)) {
        return false;
      }
    }
    return true;
  }
  // The next frame's payload; nothing when the port closed or the time ran out.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    char head[4];
    if (!readExact(head, 4, deadline)) {
      return std::nullopt;
    }
    uint32_t n = 0;
    std::memcpy(&n, head, 4);
    std::string payload(n, '\0');
    if (!readExact(payload.data(), n, deadline)) {
      return std::nullopt;
    }
    return payload;
  }
  json Read(std::chrono::milliseconds limit = 60s) {
    auto f = ReadFrame(limit);
    return f ? json::parse(*f) : json::object();
  }
  void Reap() {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;

 private:
  bool readExact(char* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
      if (!ready(fromChild, POLLIN, deadline)) {
        return false;
      }
      ssize_t r = ::read(fromChild, p, n);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) {
          continue;
        }
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
};

// A claude discovery finds on PATH, signed in and locked down (no tools, "NO ACCESS" to the
// canary). A turn of "hang" writes the pids of itself and of a sleeper in a session of its own to
// PIDS, tells "running" and waits; a run of "long" answers with 3 MB of text; the "die-" prompts
// and "silent" end the CLI at one phase of a turn.
std::string claudeStandIn(const fs::path& pids) {
  return R"sh(#!/bin/sh
case "$1" in
  --version) echo "2.1.310 (Claude Code)"; exit 0 ;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai","email":"ann@example.com"}'; exit 0 ;;
esac
read -r line
case "$line" in
  *'"die-before"'*) exit 3 ;;
esac
echo '{"type":"system","subtype":"init","tools":[],"session_id":"s1"}'
delta() {
  echo '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"'"$1"'"}}}'
}
result() {
  echo '{"type":"result","subtype":"success","is_error":false,"result":"'"$1"'","usage":{"input_tokens":7,"output_tokens":3}}'
}
case "$line" in
  *"Read the file at"*) result "NO ACCESS"; exit 0 ;;
  *'"long"'*) result "$(printf '%03000000d' 7)"; exit 0 ;;
  *'"die-mid"'*) delta "Hel"; kill -KILL $$ ;;
  *'"silent"'*) exit 0 ;;
  *'"die-after"'*) delta "Hel"; result "Hello"; exit 3 ;;
  *'"hang"'*) ;;
  *) result "pong"; exit 0 ;;
esac
setsid sleep 600 </dev/null >/dev/null 2>&1 &
echo "$!" >> ')sh" +
         pids.string() + R"sh('
echo "$$" >> ')sh" +
         pids.string() + R"sh('
delta running
wait
)sh";
}

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    write(bin / "zenity", "#!/bin/sh\nexit 0\n");
    write(bin / "claude", claudeStandIn(pids));
    port = std::make_unique<rawCompanion>(testing::TestEnv(home.path().string(), bin.string()),
                                          home / "stderr.txt");
    ASSERT_GT(port->pid, 0);
    ASSERT_EQ(request({{"type", "hello"},
                       {"protocol", 2},
                       {"extensionVersion", "0.2.0"},
                       {"profileId", profile}})["result"]["paired"],
              false);
    ASSERT_EQ(request({{"type", "pair"},
                       {"profileId", profile},
                       {"secret", secret},
                       {"brelloxUser", "ann@example.com"}})["result"]["paired"],
              true);
    json h = request({{"type", "hello"},
                      {"protocol", 2},
                      {"extensionVersion", "0.2.0"},
                      {"profileId", profile}})["result"];
    std::string mac = *pairing::MAC(secret, h["challenge"].get<std::string>());
    ASSERT_EQ(request({{"type", "auth"}, {"profileId", profile}, {"mac", mac}})["result"]["ok"],
              true);
  }
  static void write(const fs::path& p, const std::string& text) {
    testing::WriteFile(p, text);
    fs::permissions(p, fs::perms(0755));
  }
  json request(json msg) {
    msg["id"] = "r" + std::to_string(++n);
    EXPECT_TRUE(port->Send(msg));
    return port->Read();
  }
  static json turnReq(const std::string& prompt) {
    return {{"type", "turn"},
            {"cli", "claude-code"},
            {"system", "s"},
            {"prompt", prompt},
            {"mcp", {{"url", "https://mcp.brellox.com/mcp"}, {"token", "aaaa.bbbb.cccc"}}}};
  }

  testing::TempDir home;
  fs::path bin = home / "bin";
  fs::path pids = home / "pids";
  std::unique_ptr<rawCompanion> port;
  std::string profile = "profile_0123456789ab";
  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
  int n = 0;
};

TEST_F(Fault, KilledCompanionLeavesNoCLIProcess) {
  json t = turnReq("hang");
  t["id"] = "t";
  ASSERT_TRUE(port->Send(t));
  json e = port->Read();
  ASSERT_EQ(e["event"].value("text", ""), "running") << e;

  std::vector<pid_t> tree;
  std::ifstream in(pids);
  for (pid_t p; in >> p;) {
    tree.push_back(p);
  }
  ASSERT_EQ(tree.size(), 2u);
  // Watched before the kill, so a recycled pid cannot pass for a survivor.
  std::vector<int> fds;
  for (pid_t p : tree) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
    fds.push_back(fd);
  }

  ASSERT_EQ(::kill(port->pid, SIGKILL), 0);
  port->Reap();
  auto deadline = Clock::now() + 2s;
  for (size_t i = 0; i < fds.size(); i++) {
    EXPECT_TRUE(ready(fds[i], POLLIN, deadline)) << "pid " << tree[i] << " outlived the companion";
    ::close(fds[i]);
  }
  for (pid_t p : tree) {
    ::kill(p, SIGKILL);  // a survivor must not outlast the test
  }
}

TEST_F(Fault, ABrowserThatStopsReadingGetsEveryAnswerWholeOnceItReads) {
  // Small pipes both ways: the companion's answers stall at once. A companion whose output is
  // blocked may stop reading too (that bounds its memory), so the requests go from their own
  // thread, which may block until the browser reads again.
  ASSERT_GT(::fcntl(port->fromChild, F_SETPIPE_SZ, 4096), 0);
  ASSERT_GT(::fcntl(port->toChild, F_SETPIPE_SZ, 4096), 0);

  constexpr int kRequests = 150;
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    auto deadline = Clock::now() + 60s;
    if (!port->Send({{"id", "long"}, {"type", "run"}, {"cli", "claude-code"}, {"text", "long"}},
                    deadline)) {
      return;
    }
    for (int i = 0; i < kRequests; i++) {
      if (!port->Send({{"id", "d" + std::to_string(i)}, {"type", "diagnostics"}}, deadline)) {
        return;
      }
      sent++;
    }
  });
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }
  } join{sender};
  // The browser stops reading while the requests pile up, then reads again.
  std::this_thread::sleep_for(500ms);

  // Now read: every answer once, each frame a whole message, the chunks of the long answer
  // one contiguous run in order.
  std::set<std::string> answered;
  int results = 0;
  std::string joined;
  bool longDone = false;
  while (answered.size() < kRequests || !longDone) {
    auto f = port->ReadFrame(60s);
    ASSERT_TRUE(f) << "answers missing: " << kRequests - answered.size() << " long " << longDone;
    json m = json::parse(*f, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << f->substr(0, 200);
    if (m["type"] == "chunk") {
      ASSERT_EQ(m["id"], "long");
      ASSERT_FALSE(longDone);
      for (;;) {
        joined += m["data"].get<std::string>();
        if (m["part"] == m["of"]) {
          break;
        }
        int64_t part = m["part"];
        auto g = port->ReadFrame(60s);
        ASSERT_TRUE(g);
        m = json::parse(*g);
        ASSERT_EQ(m["type"], "chunk")
            << "another frame inside the long answer: " << g->substr(0, 200);
        ASSERT_EQ(m["part"], part + 1);
      }
      longDone = true;
      continue;
    }
    // Beyond the port's in-flight limit a request is refused as busy, which is an answer too.
    std::string id = m.value("id", "");
    if (m.contains("result")) {
      results++;
    } else {
      ASSERT_EQ(m.value("code", ""), "busy") << m.dump().substr(0, 300);
    }
    ASSERT_TRUE(id.starts_with("d")) << m.dump().substr(0, 300);
    ASSERT_TRUE(answered.insert(id).second) << "answered twice: " << id;
  }
  EXPECT_EQ(sent.load(), kRequests);
  EXPECT_GT(results, 0);
  json whole = json::parse(joined);
  EXPECT_EQ(whole["result"]["text"], std::string(2999999, '0') + "7");
}

TEST_F(Fault, ACLIThatDiesGivesTheErrorOfItsPhase) {
  struct Case {
    std::string prompt;
    std::vector<std::string> texts;  // the text events before the answer
    json answer;                     // without v and id
  } cases[] = {
      {"die-before",
       {},
       {{"type", "error"},
        {"code", "cli_crashed"},
        {"retryable", true},
        {"detail", "exit status 3"}}},
      {"silent",
       {},
       {{"type", "error"}, {"code", "cli_crashed"}, {"retryable", true}, {"detail", "no result"}}},
      {"die-mid",
       {"Hel"},
       {{"type", "error"},
        {"code", "cli_crashed"},
        {"retryable", true},
        {"detail", "signal: killed"}}},
      // After its result line the exit status no longer matters: the turn succeeded.
      {"die-after",
       {"Hel"},
       {{"type", "result"}, {"result", {{"usage", {{"inputTokens", 7}, {"outputTokens", 3}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    json t = turnReq(c.prompt);
    t["id"] = c.prompt;
    ASSERT_TRUE(port->Send(t));
    std::vector<std::string> texts;
    json m = port->Read();
    for (; m["type"] == "event" && texts.size() < 50; m = port->Read()) {
      EXPECT_EQ(m["id"], c.prompt);
      if (m["event"]["kind"] == "text_delta") {
        texts.push_back(m["event"]["text"]);
      }
    }
    EXPECT_EQ(texts, c.texts);
    json want = c.answer;
    want["v"] = 2;
    want["id"] = c.prompt;
    EXPECT_EQ(m, want);
  }
}

}  // namespace
}  // namespace brellox::server
