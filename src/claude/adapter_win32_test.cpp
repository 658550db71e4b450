// The adapter with the real claude.exe (Bun) under Wine, laid out by scripts/test-windows: its
// files in a folder whose name has a space and non-ANSI letters, and schemas that need quoting
// or are longer than a Windows command line. Signed out, claude still reads its arguments and
// its input and lists its tools before it fails: a schema that arrived makes it list
// StructuredOutput, and one it could not read ends it with an error before that.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"
#include "claude/adapter.h"
#include "perr/perr.h"
#include "proc/env.h"
#include "testing/temp_dir.h"

namespace brellox::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kClaude = fs::path(L"C:\\brellox-test-clis\\on path") /
                         L"Zo\u00eb \u6771\u4eac tools" / "claude" / "claude.exe";

std::string narrow(const fs::path& p) {
  return win32::Narrow(p.wstring());
}

TEST(ClaudeWin32, SchemasReachTheRealClaude) {
  ASSERT_TRUE(fs::exists(kClaude)) << "run scripts/test-windows";
  const std::string tricky =
      R"({"type":"object","description":"say \"hi\" 100% ^ & | < > back\\slash \\\" Zo\u00eb )"
      R"(\u6771\u4eac, ends in \\","properties":{"a b":{"type":"string"}}})";
  // Longer than a command line takes, with quotes that each cost one more character there.
  std::string big = R"({"type":"object","properties":{)";
  for (int i = 0; i < 1500; i++) {
    big +=
        (i > 0 ? "," : "") + fmt::format(R"("field_{}":{{"type":"string","description":"x"}})", i);
  }
  big += "}}";
  ASSERT_GT(big.size(), win32::kMaxCommandLine);
  struct Case {
    std::string name, schema;
    std::vector<std::string> tools;
  } cases[] = {
      {"none", "", {}},
      {"tricky", tricky, {"StructuredOutput"}},
      {"longer than a command line", big, {"StructuredOutput"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brellox::testing::TempDir tmp;
    fs::path dir = tmp.path() / L"Zo\u00eb \u6771\u4eac run";
    for (const char* sub : {"config", "work", "files"}) {
      fs::create_directories(dir / sub);
    }
    agent::Job job;
    job.Bin = narrow(kClaude);
    job.Env = proc::ChildEnv(
        narrow(kClaude.parent_path()), "CLAUDE_CONFIG_DIR", narrow(dir / "config"),
        {"DISABLE_UPDATES=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}, narrow(dir));
    job.Dir = narrow(dir / "work");
    job.FilesDir = narrow(dir / "files");
    job.System = "Answer briefly.";
    job.Prompt = "hi";
    job.Schema = c.schema;
    job.MaxTurns = 3;
    job.Limits = {60s, 60s, 120s};
    agent::Outcome o =
        Adapter().Run(Token().WithTimeout(150s).first, job, agent::Hooks{}, agent::Sink{});
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(perr::As(*o.Err).Code, "signed_out") << perr::As(*o.Err).Text();
    EXPECT_TRUE(o.Res.InitSeen);
    EXPECT_EQ(o.Res.Tools, c.tools);
  }
}

}  // namespace
}  // namespace brellox::claude
