#include "catalog/catalog.h"

#include <gtest/gtest.h>

namespace brellox::catalog {
namespace {

TEST(Catalog, BuiltInDocument) {
  const Catalog& c = Get();
  EXPECT_EQ(&c, &Get());  // parsed once
  EXPECT_EQ(c.minExtensionVersion, "0.2.0");
  EXPECT_EQ(c.providers.size(), 3u);
  EXPECT_EQ(c.states.size(), 25u);
  EXPECT_EQ(c.errors.size(), 23u);
  EXPECT_EQ(c.CLIs(), (std::vector<std::string>{"claude-code", "codex"}));

  auto claude = c.CLI("claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->versions.min, "2.1.300");
  EXPECT_EQ(claude->versions.pinned, "2.1.310");
  EXPECT_EQ(claude->os, (std::vector<std::string>{"darwin", "linux", "windows"}));
  EXPECT_EQ(claude->winget, "winget install --id Anthropic.ClaudeCode -e");
  EXPECT_EQ(claude->capabilities.size(), 8u);

  auto codex = c.CLI("codex");
  ASSERT_TRUE(codex);
  EXPECT_FALSE(codex->winget);  // null in the document
  EXPECT_EQ(codex->brew, "brew install --cask codex");
  EXPECT_EQ(codex->versions.pinned, "0.164.0");

  EXPECT_FALSE(c.CLI("claude"));  // lookups use cli, not id
  EXPECT_FALSE(c.CLI("brellox"));

  EXPECT_FALSE(c.Error("bad_request")->retryable);
  EXPECT_TRUE(c.Error("cancelled")->retryable);
  EXPECT_EQ(c.Error("cancelled")->message, "Stopped.");
  EXPECT_FALSE(c.Error("no_such_code"));
}

TEST(Catalog, ParseIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto c = Parse(R"({"extra": 1, "providers": [{"id": "x", "kind": "local_cli", "cli": "x",
                    "future": true}], "errors": {"e": {"retryable": true}}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->CLIs(), std::vector<std::string>{"x"});
  EXPECT_TRUE(c->Error("e")->retryable);
  EXPECT_TRUE(c->providers[0].label.empty());

  EXPECT_FALSE(Parse("{"));
  EXPECT_FALSE(Parse(R"({"providers": {}})"));
  EXPECT_FALSE(Parse(R"({"errors": {"e": {"retryable": "yes"}}})"));
}

}  // namespace
}  // namespace brellox::catalog
