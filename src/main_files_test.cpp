// The built program and the files of its home: a file-size limit, a link in the log's place, and
// what companions killed midway left behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/owner.h"
#include "build_config.h"
#include "testing/support.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

namespace brellox {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = BRELLOX_PROGRAM;
const std::string kOrigin(build::kAllowedOrigins[0]);

std::string frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string h{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
  return h + payload;
}

bool readExact(int fd, char* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) {
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// The program serving a port, started under a file-size limit it inherits.
class LimitedPort {
 public:
  LimitedPort(const std::vector<std::string>& env, rlim_t fileSize) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str()),
                            const_cast<char*>(kOrigin.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // Set in this process for the moment of the start only: the child keeps it, and this
    // process writes no file meanwhile. The signal is at its default here, as a browser leaves it.
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit lim = old;
    lim.rlim_cur = fileSize;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    int spawned = ::posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, argv.data(), envp.data());
    (void)::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(spawned, 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LimitedPort() {
    closeInput();
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends one request and reads one answer; an empty object when none came.
  json ask(const std::string& payload) {
    std::string f = frame(payload);
    ::signal(SIGPIPE, SIG_IGN);
    if (::write(in_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
      return json::object();
    }
    char h[4];
    if (!readExact(out_, h, 4)) {
      return json::object();
    }
    uint32_t n = static_cast<unsigned char>(h[0]) | static_cast<unsigned char>(h[1]) << 8 |
                 static_cast<unsigned char>(h[2]) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(h[3])) << 24;
    std::string p(n, '\0');
    return readExact(out_, p.data(), n) ? json::parse(p) : json::object();
  }
  void closeInput() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  // The exit code, or -signal.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// A log already past the limit: every append fails. The program goes on and answers, as on a
// full disk, instead of being ended by the limit's signal.
TEST(ProgramFiles, AFileSizeLimitFailsWritesNotTheProcess) {
  testing::TempDir home;
  const fs::path log = home / ".brellox/logs/companion.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << std::string(4096, 'o') << '\n';
  LimitedPort port(testing::TestEnv(home.path().string()), 1024);
  EXPECT_EQ(port.ask(R"({"v":2,"id":"s1","type":"status"})"),
            json::parse(R"({"v":2,"type":"error","code":"unpaired","retryable":false,"id":"s1"})"));
  port.closeInput();
  EXPECT_EQ(port.wait(), 0);
  EXPECT_EQ(fs::file_size(log), 4097u);
}

TEST(ProgramFiles, ALinkedLogIsReplacedAndItsTargetUntouched) {
  testing::TempDir home;
  const fs::path log = home / ".brellox/logs/companion.log";
  fs::create_directories(log.parent_path());
  const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(home / "passwd") << passwd;
  fs::create_symlink(home / "passwd", log);
  {
    testing::WireClient port(kProgram, {kOrigin}, testing::TestEnv(home.path().string()));
    port.Send({{"v", 2}, {"id", "s1"}, {"type", "status"}});
    EXPECT_EQ(port.Read()["code"], "unpaired");
    port.CloseInput();
    EXPECT_EQ(port.Wait(), 0);
  }
  EXPECT_EQ(testing::ReadAll(home / "passwd"), passwd);
  ASSERT_FALSE(fs::is_symlink(fs::symlink_status(log)));
  std::string text = testing::ReadAll(log);
  EXPECT_NE(text.find("companion.log was a link; replaced it with a regular file"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("started"), std::string::npos) << text;
}

// What a companion killed at each step that makes a temporary leaves: it was killed with
// SIGKILL while it held them. The next start of serve mode removes them, and nothing of a
// companion still running.
TEST(ProgramFiles, LeftoversOfAKilledCompanionGoAtTheNextStart) {
  testing::TempDir home;
  const fs::path brellox = home / ".brellox";
  const fs::path pairings = home / ".local/share/brellox/pairings";
  const std::vector<std::pair<fs::path, std::string>> made = {
      {home.path(), "brellox-turn-"},      {home.path(), "brellox-lockdown-"},
      {home.path(), "brellox-canary-"},    {brellox, ".state-"},
      {pairings, ".pair-"},                {pairings.parent_path(), ".pairing.key-"},
      {brellox / "cli/codex", ".tmp-"},    {brellox / "cli/claude-code", ".tmp-"},
      {brellox / "companion", ".update-"},
  };
  for (const auto& [dir, prefix] : made) {
    fs::create_directories(dir);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [dir, prefix] : made) {
      auto name = OwnedName(prefix);
      if (!name) {
        ::_exit(1);
      }
      if (prefix.starts_with("brellox-") || prefix == ".tmp-" || prefix == ".update-") {
        fs::create_directories(dir / *name / "inside");
        std::ofstream(dir / *name / "inside" / "mcp.json") << "{}";
      } else {
        std::ofstream(dir / *name) << std::string(32, '\x07');
      }
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // One of a companion still running (this process) stays.
  auto live = OwnedName(".state-");
  ASSERT_TRUE(live);
  std::ofstream(brellox / *live) << "x";

  testing::WireClient port(kProgram, {kOrigin}, testing::TestEnv(home.path().string()));
  port.Send({{"v", 2}, {"id", "s1"}, {"type", "status"}});
  EXPECT_EQ(port.Read()["code"], "unpaired");
  port.CloseInput();
  EXPECT_EQ(port.Wait(), 0);
  for (const auto& [dir, prefix] : made) {
    for (const auto& name : testing::Names(dir)) {
      EXPECT_FALSE(name.starts_with(prefix) && name != *live) << dir / name;
    }
  }
  EXPECT_TRUE(fs::exists(brellox / *live));
  EXPECT_NE(testing::ReadAll(brellox / "logs/companion.log").find("removed 9 leftovers"),
            std::string::npos);
}

}  // namespace
}  // namespace brellox
