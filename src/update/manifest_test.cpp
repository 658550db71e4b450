/*
 * Checks Verify against manifests signed with a key pair made afresh for each test. The helpers
 * sign a body, read the signature back out, or plant a chosen signature in a body, and the table
 * uses them to build texts that must verify or must fail with one exact message. The last part
 * reads the fields of a verified manifest, which the table does not look at.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "signing.h"

namespace brellox::update {
namespace {

constexpr const char* kSum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = signing::GenerateKey();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // key.
    ASSERT_TRUE(kp) << kp.error().Text();
    key = *kp;
  }

  // Returns the whole manifest text with its signature member, not the bare signature. On failure
  // it records the error and returns an empty text, so the test goes on and its later checks fail
  // too.
  std::string sign(std::string_view manifest) {
    auto s = signing::SignManifest(key.PrivatePEM, manifest);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }

  // The manifest text with its signature member set to sig.
  static std::string withSignature(std::string_view body, std::string_view sig) {
    std::string s(body);
    // Inserting before the last brace puts the member at the top level: {"version":"3.0.0"}
    // becomes {"version":"3.0.0","signature":"..."}. The leading comma means that the body must
    // already have at least one member.
    s.insert(s.rfind('}'), std::string(",\"signature\":\"") + std::string(sig) + "\"");
    return s;
  }

  std::string signatureOf(std::string_view manifest) {
    auto tree = ParseObject(manifest);
    EXPECT_TRUE(tree);
    return tree->Find("signature")->text;
  }

  signing::KeyPair key;
};

TEST_F(VerifyTest, Table) {
  std::string base = std::string(R"({"version":"3.0.0","minExtensionVersion":"0.2.0","files":)") +
                     R"({"linux-amd64":{"url":"https://h/c.tar.gz?a=1","sha256":")" + kSum +
                     R"("},"windows-amd64":{"url":"https://h/c.zip","sha256":")" + kSum + R"("}}})";
  std::string good = sign(base);
  std::string sig = signatureOf(good);
  std::string pretty =
      std::string("{\n  \"files\" : {\n    \"windows-amd64\": {\"sha256\": \"") + kSum +
      "\", \"url\": \"https://h/c.zip\"},\n" +
      "    \"linux-amd64\": {\"url\": \"https:\\/\\/h/c.tar.gz?a=1\", \"sha256\": \"" + kSum +
      "\"}\n  },\n  \"signature\": \"" + sig +
      "\",\n  \"minExtensionVersion\": \"0.2.0\",\n  \"version\": \"\\u0033.0.0\"\n}\n";
  // Numbers keep their spelling in the canonical form, so 1.50 is signed as written and turning it
  // into 1.5 later must break the signature.
  std::string extra = R"({"version":"3.0.0","notes":{"n":[1.50,"x"]}})";
  std::string extraSigned = sign(extra);
  auto other = signing::GenerateKey();
  ASSERT_TRUE(other);
  const std::string bad = "update manifest signature is not valid";

  struct Case {
    const char* name;
    std::string text;
    std::string pub;
    std::string wantErr;  // empty: verifies
  };
  // The failing rows fall into groups by how far Verify gets. Broken JSON and wrong member types
  // stop before the signature is looked at; wrong lengths, bad Base64, another key and altered
  // content share one message; a bad version is reached only with a signature that holds, which is
  // why those rows are signed.
  const std::vector<Case> cases = {
      {"as signed", good, key.Public, ""},
      {"reordered and pretty-printed, escapes spelled otherwise", pretty, key.Public, ""},
      {"an extra member that is signed", extraSigned, key.Public, ""},
      {"an extra member that is not signed",
       withSignature(R"({"version":"3.0.0","notes":1})",
                     signatureOf(sign(R"({"version":"3.0.0"})"))),
       key.Public, bad},
      {"a number written otherwise", ReplaceAll(extraSigned, "1.50", "1.5"), key.Public, bad},
      {"a changed checksum", ReplaceAll(good, "9f86", "9f87"), key.Public, bad},
      {"a 63-byte signature", withSignature(base, Base64Encode(std::string(63, 'x'))), key.Public,
       bad},
      {"a signature that is not base64", withSignature(base, "not base64!"), key.Public, bad},
      {"a signature without padding", withSignature(base, TrimRight(sig, "=")), key.Public, bad},
      {"no signature", base, key.Public, bad},
      {"a wrong key", good, other->Public, bad},
      {"no key", good, "", bad},
      {"a 31-byte key", good, key.Public.substr(0, 31), bad},
      {"a word as version", sign(R"({"version":"latest"})"), key.Public,
       "manifest version \"latest\" is not a version"},
      {"a version that is a path", sign(R"({"version":"3.0.0-x/../../y"})"), key.Public,
       "manifest version \"3.0.0-x/../../y\" is not a version"},
      {"no version", sign(R"({"files":{}})"), key.Public, "manifest version \"\" is not a version"},
      {"not JSON", "<html>", key.Public,
       "manifest is not valid JSON: invalid character \"<\" looking for the beginning of a value "
       "(byte 0)"},
      {"cut short", good.substr(0, good.size() / 2), key.Public,
       "manifest is not valid JSON: unexpected end of input"},
      {"a version that is a number", sign(R"({"version":3})"), key.Public,
       "manifest: \"version\" is not a string"},
      {"files that are a list", sign(R"({"version":"3.0.0","files":[]})"), key.Public,
       "manifest: \"files\" is not an object"},
  };
  for (const auto& c : cases) {
    auto m = Verify(c.text, c.pub);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    // The full text is compared, so a row that fails for another reason than the one intended does
    // not pass.
    EXPECT_EQ(m.error().Text(), c.wantErr) << c.name;
  }

  auto m = Verify(pretty, key.Public);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "3.0.0");
  EXPECT_EQ(m->MinExtensionVersion, "0.2.0");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files.at("linux-amd64").URL, "https://h/c.tar.gz?a=1");
  EXPECT_EQ(m->Files.at("linux-amd64").SHA256, kSum);
  EXPECT_EQ(m->Signature, sig);
}

}  // namespace
}  // namespace brellox::update
