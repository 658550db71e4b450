#include "codex/settings.h"

#include <gtest/gtest.h>

namespace brellox::codex {
namespace {

TEST(CodexSettings, OverridesInOrder) {
  auto none = Flags("");
  ASSERT_EQ(none.size(), 68u);
  std::vector<std::string> head(none.begin(), none.begin() + 24);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "-c", "check_for_update_on_startup=false",
                      "-c", R"(approval_policy="never")",
                      "-c", R"(sandbox_mode="read-only")",
                      "-c", R"(web_search="disabled")",
                      "-c", "skills.include_instructions=false",
                      "-c", "skills.bundled.enabled=false",
                      "-c", "tools.experimental_request_user_input.enabled=false",
                      "-c", "tools.update_plan.enabled=false",
                      "-c", R"(shell_environment_policy.inherit="none")",
                      "-c", R"(history.persistence="none")",
                      "-c", "analytics.enabled=false",
                      "-c", "features.shell_tool=false",
                  }));
  EXPECT_EQ(none.back(), "features.standalone_web_search=false");
  for (size_t i = 0; i < none.size(); i += 2) {
    EXPECT_EQ(none[i], "-c");
  }

  // The catalog path comes last; no MCP server is ever named on the command line.
  auto withCatalog = Flags(R"(C:\Users\me\model-catalog.json)");
  ASSERT_EQ(withCatalog.size(), 70u);
  EXPECT_EQ(std::vector<std::string>(withCatalog.end() - 2, withCatalog.end()),
            (std::vector<std::string>{
                "-c",
                R"(model_catalog_json="C:\\Users\\me\\model-catalog.json")",
            }));
}

TEST(CodexSettings, TomlString) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Users\a b\x)", R"("C:\\Users\\a b\\x")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"it's é \x01", "\"it's é \x01\""},  // nothing else is changed
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tomlString(c.in), c.want) << c.in;
  }
}

TEST(CodexSettings, ThreadConfig) {
  EXPECT_EQ(kOffFeatures.size(), 23u);
  EXPECT_EQ(
      MarshalWire(ThreadConfig("")),
      R"({"approval_policy":"never","check_for_update_on_startup":false,"features":{"apps":false,"browser_use":false,"browser_use_external":false,"browser_use_full_cdp_access":false,"computer_use":false,"goals":false,"hooks":false,"image_generation":false,"in_app_browser":false,"memories":false,"multi_agent":false,"multi_agent_v2":false,"plugin_sharing":false,"plugins":false,"remote_plugin":false,"shell_tool":false,"skill_mcp_dependency_install":false,"skill_search":false,"sleep_tool":false,"standalone_web_search":false,"tool_suggest":false,"unified_exec":false,"view_image":false},"sandbox_mode":"read-only","shell_environment_policy":{"inherit":"none"},"skills":{"bundled":{"enabled":false},"include_instructions":false},"tools":{"experimental_request_user_input":{"enabled":false},"update_plan":{"enabled":false}},"web_search":"disabled"})");
  auto withURL = ThreadConfig("https://mcp.example/mcp");
  EXPECT_EQ(
      MarshalWire(withURL["mcp_servers"]),
      R"({"brellox":{"default_tools_approval_mode":"approve","url":"https://mcp.example/mcp"}})");
  withURL.erase("mcp_servers");
  EXPECT_EQ(withURL, ThreadConfig(""));

  // The credential header rides along; servers of the CLI's own configuration are switched off.
  auto full = ThreadConfig("http://127.0.0.1:5/s/mcp", {{"Brellox-Relay-Key", "k1"}},
                           {"other", "x.y"});
  EXPECT_EQ(
      MarshalWire(full["mcp_servers"]),
      R"({"brellox":{"default_tools_approval_mode":"approve","http_headers":{"Brellox-Relay-Key":"k1"},"url":"http://127.0.0.1:5/s/mcp"},"other":{"enabled":false},"x.y":{"enabled":false}})");
  EXPECT_EQ(MarshalWire(ThreadConfig("", {}, {"other"})["mcp_servers"]),
            R"({"other":{"enabled":false}})");
}

}  // namespace
}  // namespace brellox::codex
