#include "codex/model_catalog.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace brellox::codex {
namespace {

constexpr const char* kForced =
    R"("apply_patch_tool_type":null,"multi_agent_version":null,"experimental_supported_tools":[],)"
    R"("include_skills_usage_instructions":false,"include_plugin_usage_instructions":false,)"
    R"("include_apps_usage_instructions":false,"supports_search_tool":false)";

TEST(PatchCatalog, KeepsEveryNumberAndForcesTheToolKeys) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  } cases[] = {
      {"numbers as written",
       R"({"models":[{"slug":"m","ratio":1.0,"u20":12345678901234567890,"big":123456789012345678901234,)"
       R"("neg":-9223372036854775808,"e":1E+2,"tiny":1e-400,"half":0.50}],"v":2.50})",
       std::string(R"({"models":[{"slug":"m","ratio":1.0,"u20":12345678901234567890,)") +
           R"("big":123456789012345678901234,"neg":-9223372036854775808,"e":1E+2,"tiny":1e-400,)" +
           R"("half":0.50,)" + kForced + R"(}],"v":2.50})" + "\n"},
      {"present keys overwritten in place, others kept, no HTML escaping",
       "  {\"models\": [ {\"apply_patch_tool_type\": \"freeform\", \"x\": \"<a&b>\", "
       "\"supports_search_tool\": true, \"experimental_supported_tools\": [\"grep\"]}, {} ]} "
       "and then some trailing text",
       std::string(
           R"({"models":[{"apply_patch_tool_type":null,"x":"<a&b>","supports_search_tool":false,)") +
           R"("experimental_supported_tools":[],"multi_agent_version":null,)" +
           R"("include_skills_usage_instructions":false,"include_plugin_usage_instructions":false,)" +
           R"("include_apps_usage_instructions":false},{)" + kForced + "}]}\n"},
  };
  for (const auto& c : cases) {
    auto got = PatchCatalog(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PatchCatalog, Refusals) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"models":[]})", "model catalog has no models"},
      {R"({"other":[{}]})", "model catalog has no models"},
      {R"({"models":{"a":{}}})", "model catalog has no models"},
      {R"({"models":[{},"gpt"]})", "model catalog entry is not an object"},
      {R"([{"models":[{}]}])", "model catalog: not a JSON object"},
      {"", "model catalog: parse error at line 1, column 1: syntax error while parsing value"},
      {R"({"models":[{"a":1,}]})",
       "model catalog: parse error at line 1, column 19: syntax error while parsing object key"},
  };
  for (const auto& c : cases) {
    auto got = PatchCatalog(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text().substr(0, std::string_view(c.want).size()), c.want) << c.in;
  }
}

TEST(CatalogFrom, RunsDebugModels) {
  execx::Input seen;
  auto exec = [&](int64_t code, std::string out) {
    return [&seen, code, out](const Token&, const execx::Input& in) -> Result<execx::Output> {
      seen = in;
      return execx::Output{.Stdout = out, .Stderr = "warning\n", .ExitCode = code};
    };
  };
  auto ok = CatalogFrom(Token(), exec(0, R"({"models":[{"slug":"m"}]})"), "/opt/codex",
                        {"CODEX_HOME=/c", "PATH=/usr/bin"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, std::string(R"({"models":[{"slug":"m",)") + kForced + "}]}\n");
  EXPECT_EQ(seen.Name, "/opt/codex");
  EXPECT_EQ(seen.Args, (std::vector<std::string>{"debug", "models"}));
  EXPECT_EQ(seen.Env, (std::vector<std::string>{"CODEX_HOME=/c", "PATH=/usr/bin"}));
  EXPECT_EQ(seen.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(seen.Dir, "");
  EXPECT_EQ(seen.Stdin, "");

  auto failed = CatalogFrom(Token(), exec(3, ""), "/opt/codex", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "codex debug models exited 3");

  Error cause("fork/exec /opt/codex: no such file or directory");
  auto notRun = CatalogFrom(Token(),
                            [&](const Token&, const execx::Input&) -> Result<execx::Output> {
                              return std::unexpected(cause);
                            },
                            "/opt/codex", {});
  ASSERT_FALSE(notRun);
  EXPECT_TRUE(notRun.error().Is(cause));
  EXPECT_EQ(notRun.error().Text(), cause.Text());
}

// The real pinned codex: its whole catalog comes back with only the forced keys changed.
TEST(CatalogFrom, RealCodex) {
  std::filesystem::path bin = std::filesystem::path(BRELLOX_TEST_CLIS) /
                              "node_modules/@openai/codex-linux-x64/vendor/"
                              "x86_64-unknown-linux-musl/bin/codex";
  ASSERT_TRUE(std::filesystem::exists(bin)) << "run scripts/install-test-clis";
  brellox::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "codex-home");
  std::vector<std::string> env{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                               "CODEX_HOME=" + (tmp / "codex-home").string()};

  auto patched = CatalogFrom(Token(), execx::Run, bin.string(), env);
  ASSERT_TRUE(patched) << patched.error().Text();
  auto raw = execx::Run(Token(), {.Name = bin.string(), .Args = {"debug", "models"}, .Env = env});
  ASSERT_TRUE(raw && raw->ExitCode == 0);

  auto got = ParseOrderedJSON(*patched);
  auto want = ParseOrderedJSON(raw->Stdout);
  ASSERT_TRUE(got && want);
  ASSERT_GE((*got)["models"].size(), 5u);
  const char* forced[] = {"apply_patch_tool_type",
                          "multi_agent_version",
                          "experimental_supported_tools",
                          "include_skills_usage_instructions",
                          "include_plugin_usage_instructions",
                          "include_apps_usage_instructions",
                          "supports_search_tool"};
  for (auto& m : (*got)["models"]) {
    EXPECT_EQ(m["supports_search_tool"], false) << m["slug"];
    EXPECT_EQ(m["experimental_supported_tools"], ordered_json::array()) << m["slug"];
    EXPECT_TRUE(m["apply_patch_tool_type"].is_null()) << m["slug"];
    for (const char* k : forced) {
      m.erase(k);
    }
  }
  for (auto& m : (*want)["models"]) {
    for (const char* k : forced) {
      m.erase(k);
    }
  }
  EXPECT_TRUE(*got == *want);
}

}  // namespace
}  // namespace brellox::codex
