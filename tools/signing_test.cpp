/*
 * Checks signing at two levels: the library functions called directly, and the built command-line
 * tool run as a separate process. In both, a signed manifest must pass update::Verify with the
 * matching public key and fail with another. The tool test is one chain in which the key made
 * first signs the release, and the printed manifest is then saved and given to the verify command.
 */
#include "signing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "execx/execx.h"
#include "install/sha256.h"
#include "testing/temp_dir.h"
#include "update/manifest.h"

namespace brellox::signing {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteFile;

execx::Output sign(std::vector<std::string> args) {
  auto out = execx::Run(Token(), execx::Input{.Name = SIGN_PROGRAM, .Args = std::move(args)});
  EXPECT_TRUE(out) << out.error().Text();
  // A run that could not start is reported as exit code -1, which none of the checks below expect,
  // so the caller's own check fails as well.
  return out ? *out : execx::Output{.ExitCode = -1};
}

TEST(Signing, SignedManifestVerifiesAndASecondSignatureReplacesTheFirst) {
  auto kp = GenerateKey();
  ASSERT_TRUE(kp) << kp.error().Text();
  auto pub = PublicKeyOf(kp->PrivatePEM);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(*pub, kp->Public);

  // The input already carries a signature that is not valid, so this first signing has to replace
  // it too.
  auto signed1 = SignManifest(kp->PrivatePEM, R"({"version":"3.0.0","signature":"old"})");
  ASSERT_TRUE(signed1) << signed1.error().Text();
  auto signed2 = SignManifest(kp->PrivatePEM, *signed1);
  ASSERT_TRUE(signed2) << signed2.error().Text();
  // Equal output also shows that the signature already in the manifest has no influence on the new
  // one.
  EXPECT_EQ(*signed2, *signed1);  // Ed25519 is deterministic
  auto m = update::Verify(*signed2, kp->Public);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "3.0.0");

  auto other = GenerateKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(update::Verify(*signed2, other->Public));
}

TEST(Signing, ToolMakesAKeyAndSignsARelease) {
  testing::TempDir tmp;
  std::string key = (tmp / "release.pem").string();
  auto made = sign({"keygen", key});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pubText(TrimSpace(made.Stdout));
  EXPECT_EQ(TrimSpace(sign({"pubkey", key}).Stdout), pubText);

  // Never over an existing key.
  std::string pem = ReadAll(key);
  // The tool creates the key file exclusively, so a second keygen on the same path fails with 1,
  // the code for a failed operation.
  EXPECT_EQ(sign({"keygen", key}).ExitCode, 1);
  EXPECT_EQ(ReadAll(key), pem);

  fs::path program = WriteFile(tmp / "brellox-companion", "a release");
  install::Sha256 h;
  h.Write("a release");
  std::string sum = h.HexSum();
  // The URL contains a question mark and an equals sign, and must come back from the manifest
  // unchanged.
  auto rel = sign({"release", key, "3.1.0", "0.2.0", "linux-amd64",
                   "https://example.test/c.tar.gz?x=1", program.string()});
  ASSERT_EQ(rel.ExitCode, 0) << rel.Stderr;
  auto pub = Base64Decode(pubText);
  ASSERT_TRUE(pub);
  auto m = update::Verify(rel.Stdout, *pub);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "3.1.0");
  EXPECT_EQ(m->MinExtensionVersion, "0.2.0");
  EXPECT_EQ(m->Files.at("linux-amd64").URL, "https://example.test/c.tar.gz?x=1");
  EXPECT_EQ(m->Files.at("linux-amd64").SHA256, sum);

  fs::path manifest = WriteFile(tmp / "manifest.json", rel.Stdout);
  auto ok = sign({"verify", pubText, manifest.string()});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "3.1.0\n");
  // These 32 bytes have the right length for a public key, so the tool gets past its format check
  // and fails at the signature instead.
  std::string otherKey = Base64Encode(std::string(32, '\x01'));
  auto bad = sign({"verify", otherKey, manifest.string()});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_EQ(bad.Stderr, "brellox-sign: update manifest signature is not valid\n");
  // A release needs a minimum extension version as well; with only the key and one version the
  // tool reports wrong usage, which is exit code 2 rather than 1.
  EXPECT_EQ(sign({"release", key, "3.1.0"}).ExitCode, 2);
}

}  // namespace
}  // namespace brellox::signing
