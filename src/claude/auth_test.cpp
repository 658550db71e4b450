#include "claude/auth.h"

#include <gtest/gtest.h>

namespace brellox::claude {
namespace {

std::string text(const agent::Auth& a) {
  return a.State + "|" + a.Account + "|" + a.Plan + "|" + a.Method;
}

TEST(ParseAuth, States) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b.c","subscriptionType":"max"})",
       "signed_in|a@b.c|max|claude.ai"},
      {R"({"loggedIn":true,"authMethod":"oauth_token","email":null})", "signed_in|||oauth_token"},
      {R"({"loggedIn":true,"authMethod":"api_key","email":"a@b.c","subscriptionType":null})",
       "wrong_auth|a@b.c||api_key"},
      {R"({"loggedIn":true})", "wrong_auth|||"},
      {R"({"loggedIn":false,"authMethod":"claude.ai","email":"a@b.c"})", "signed_out|||"},
      {"{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n", "signed_out|||"},
      {"Not logged in", "unknown|||"},
      {"", "unknown|||"},
      {"[true]", "unknown|||"},
      {R"({"loggedIn":"yes","authMethod":"claude.ai"})", "unknown|||"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(text(ParseAuth(tc.out)), tc.want) << tc.out;
  }
}

TEST(AuthStatus, RunsTheStatusCommand) {
  execx::Input seen;
  execx::Func run = [&](const Token&, const execx::Input& in) -> Result<execx::Output> {
    seen = in;
    return execx::Output{R"({"loggedIn":true,"authMethod":"claude.ai"})", "", 1};
  };
  auto a = AuthStatus(Token(), run, "/opt/claude", {"HOME=/h"});
  EXPECT_EQ(a.State, "signed_in");  // the exit status is not consulted
  EXPECT_EQ(seen.Name, "/opt/claude");
  EXPECT_EQ(seen.Args, (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(seen.Env, (std::vector<std::string>{"HOME=/h"}));
  EXPECT_EQ(seen.Dir, "");
  EXPECT_EQ(seen.Stdin, "");
  EXPECT_EQ(seen.Timeout, std::chrono::seconds(20));

  execx::Func broken = [](const Token&, const execx::Input&) -> Result<execx::Output> {
    return Fail("fork/exec /opt/claude: no such file");
  };
  EXPECT_EQ(AuthStatus(Token(), broken, "/opt/claude", {}).State, "unknown");
}

}  // namespace
}  // namespace brellox::claude
