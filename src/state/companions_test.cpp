// Several companions on one home at once, as with one per browser profile: each records its own
// windows and verdicts and logs its own lines. Every record must be there afterwards, every line
// logged exactly once and whole across the log's rotation, and no temporary left behind.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/log.h"
#include "state/state.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace brellox::state {
namespace {

namespace fs = std::filesystem;

constexpr int kCompanions = 8;
constexpr int kRounds = 24;
// Lines per round: about 0.9 MiB of log in all, so the log rotates once and nothing may be lost
// (a second rotation would rightly drop the first ".1").
constexpr int kLines = 11;

pid_t start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

std::vector<std::string> fileLines(const fs::path& p, bool& endsWhole) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  endsWhole = text.empty() || text.back() == '\n';
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  return out;
}

TEST(Companions, ManyOnOneHomeLoseNoRecordAndNoLogLine) {
  testing::TempDir home;
  const std::string helper = testing::BesideSelf("brellox_state_companion_helper");
  std::vector<pid_t> pids;
  for (int c = 0; c < kCompanions; c++) {
    pids.push_back(start({helper, home.path().string(), std::to_string(c), std::to_string(kRounds),
                          std::to_string(kLines)}));
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  }

  const fs::path dir = home.path() / ".brellox";
  State s = Store(dir / "state.json").Get();
  size_t windows = 0, verdicts = 0;
  for (int c = 0; c < kCompanions; c++) {
    for (int r = 0; r < kRounds; r++) {
      windows += s.Quota.count(fmt::format("q-{}-{}", c, r));
      verdicts += s.Lockdown.count(LockdownKey(fmt::format("cli-{}", c), helper,
                                               fmt::format("1.0.{}", r)));
    }
  }
  EXPECT_EQ(windows, size_t{kCompanions * kRounds});
  EXPECT_EQ(verdicts, size_t{kCompanions * kVerdictsPerCLI});

  // Every line once, whole, across the rotated file and the current one.
  std::map<std::string, int> seen;
  size_t bad = 0;
  for (const char* name : {"companion.log.1", "companion.log"}) {
    bool whole = false;
    for (const auto& line : fileLines(dir / "logs" / name, whole)) {
      auto at = line.find(" mp ");
      // The padding is 100 words of 4 bytes.
      if (at == std::string::npos || line.size() < at + 400 || !line.ends_with("xyz ")) {
        bad++;
        continue;
      }
      auto key = line.substr(at + 4, line.find(" xyz", at) - at - 4);
      seen[key]++;
    }
    EXPECT_TRUE(whole) << name;
  }
  EXPECT_EQ(bad, 0u);
  size_t missing = 0, twice = 0;
  for (int c = 0; c < kCompanions; c++) {
    for (int r = 0; r < kRounds; r++) {
      for (int l = 0; l < kLines; l++) {
        auto it = seen.find(fmt::format("{} {} {}", c, r, l));
        missing += it == seen.end() ? 1 : 0;
        twice += it != seen.end() && it->second > 1 ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_GT(fs::file_size(dir / "logs" / "companion.log.1"), diagnostics::kRotateSize);

  // Only the files themselves and their locks: no temporary of any companion.
  EXPECT_EQ(testing::Names(dir), (std::vector<std::string>{"logs", "state.json", "state.json.lock"}));
  EXPECT_EQ(testing::Names(dir / "logs"),
            (std::vector<std::string>{"companion.log", "companion.log.1", "companion.log.lock"}));
}

}  // namespace
}  // namespace brellox::state
