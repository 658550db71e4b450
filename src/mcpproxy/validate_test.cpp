/*
 * Runs ValidateURL over allowed and refused URLs, with development mode on and off, and
 * IsBrelloxToken over well-formed and malformed tokens. The mode reaches ValidateURL through an
 * environment variable, which therefore has to be set before the call. The URL table uses the
 * default domain and so depends on the build setting behind it.
 */
#include "mcpproxy/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support.h"

namespace brellox::mcpproxy {
namespace {

struct URLCase {
  const char* url;
  bool dev;
  bool allowed;
};

TEST(ValidateURL, Table) {
  const URLCase cases[] = {
      {"https://brellox.com/mcp", false, true},
      {"https://mcp.brellox.com/mcp?x=1", false, true},
      {"https://a.b.brellox.com:443/", false, true},
      {"HTTPS://MCP.Brellox.COM/mcp", false, true},
      {"https://mcp.brellox.com:8443/mcp", false, false},
      {"https://mcp.brellox.com:80/mcp", false, false},
      {"https://evilbrellox.com/mcp", false, false},  // ends in the domain without the dot
      {"https://brellox.com.evil.io/mcp", false, false},
      {"https://.brellox.com/mcp", false, false},
      {"https://a..brellox.com/mcp", false, false},
      {"https://user@mcp.brellox.com/mcp", false, false},
      {"https://user:pw@mcp.brellox.com/mcp", false, false},
      {"https://@mcp.brellox.com/mcp", false, false},
      {"https://mcp.brellox.com/mcp#frag", false, false},
      {"https://mcp.brellox.com/mcp#", false, false},
      {"https://evil.io\\@mcp.brellox.com/", false, false},
      {"https://mcp.brellox.com /mcp", false, false},
      {"http://mcp.brellox.com/mcp", false, false},
      {"ftp://mcp.brellox.com/mcp", false, false},
      {"wss://mcp.brellox.com/mcp", false, false},
      {"mcp.brellox.com/mcp", false, false},
      {"https:///mcp", false, false},
      {"", false, false},
      {"not a url", false, false},
      // Development mode: http on localhost with a port, nothing else.
      {"http://localhost:3000/mcp", false, false},
      {"http://localhost:3000/mcp", true, true},
      {"http://LOCALHOST:3000/mcp", true, true},
      {"http://localhost/mcp", true, false},
      {"http://127.0.0.1:3000/mcp", true, false},
      {"http://[::1]:3000/mcp", true, false},
      {"http://user@localhost:3000/mcp", true, false},
      {"https://brellox.com/mcp", true, true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each row gets its own setting, which ValidateURL reads
    // afresh on every call.
    brellox::testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", c.dev ? "1" : nullptr);
    auto r = ValidateURL(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url << " dev=" << c.dev;
    if (!r) {
      // All refused rows expect the same text, so the error does not tell the caller which rule
      // failed.
      EXPECT_EQ(r.error().Text(), "mcp url is not allowed");
    }
  }
  brellox::testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", "true");  // only exactly "1" counts
  EXPECT_FALSE(ValidateURL("http://localhost:3000/mcp").has_value());
}

TEST(ValidateURL, DomainIsASetting) {
  // Holds only in a build whose BRELLOX_MCP_DOMAIN is "brellox.com".
  EXPECT_EQ(DefaultDomain(), "brellox.com");
  EXPECT_TRUE(ValidateURL("https://mcp.example.org/mcp", "example.org").has_value());
  // A domain passed in replaces the default instead of adding to it.
  EXPECT_FALSE(ValidateURL("https://mcp.brellox.com/mcp", "example.org").has_value());
  // An empty domain admits no https host at all.
  EXPECT_FALSE(ValidateURL("https://mcp.example.org/mcp", "").has_value());
}

// The short refused rows each break the shape in one way: two or four parts, a part under four
// characters, a character outside the set, or extra text at either end. The long rows sit on both
// sides of the size limit.
TEST(IsBrelloxToken, Shapes) {
  const std::string part(2728, 'a');  // three of them and two dots: 8186 bytes
  const struct {
    std::string token;
    bool ok;
  } cases[] = {
      {"abcd.efgh.ijkl", true},
      {"eyJhbGciOi_-.eyJzdWIi.Sfl-KxwRJ_8", true},
      {part + "." + part + "." + part, true},
      {part + "." + part + "." + part + "aaaaaa", true},    // 8192 bytes
      {part + "." + part + "." + part + "aaaaaaa", false},  // 8193 bytes
      {"abcd.efgh", false},
      {"abcd.efgh.ijkl.mnop", false},
      {"abc.efgh.ijkl", false},
      {"abcd.efgh.ijk", false},
      {"abcd..ijkl", false},
      {"abcd.ef+h.ijkl", false},
      {"abcd.efgh.ijkl\n", false},
      {" abcd.efgh.ijkl", false},
      {"abcd.efgh.ijkl=", false},
      {"abcd.éfgh.ijkl", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The long tokens share their first 40 characters, so the size is what tells them apart in a
    // failure message.
    EXPECT_EQ(IsBrelloxToken(c.token), c.ok)
        << c.token.substr(0, 40) << " (" << c.token.size() << " bytes)";
  }
}

}  // namespace
}  // namespace brellox::mcpproxy
