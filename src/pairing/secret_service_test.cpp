// These tests talk to a real Secret Service. They run only inside the private keyring session
// that secret_service_test.sh sets up, never against the user's own keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#include "pairing/seal.h"
#include "testing/temp_dir.h"

namespace brellox::pairing {
namespace {

constexpr std::string_view kProfile = "profile_0123456789";
constexpr std::string_view kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kSecret2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* on = std::getenv("BRELLOX_TEST_SECRET_SERVICE");
    if (on == nullptr || std::string_view(on) != "1") {
      GTEST_SKIP() << "needs the private keyring session of secret_service_test.sh";
    }
    ASSERT_TRUE(SecretServiceAnswers());
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(NewSecretServiceKey()->Remove());
    }
  }

  testing::TempDir tmp;
  fs::path dir = tmp / "Brellox" / "pairings";
  std::vector<std::string> logged;
};

TEST_F(SecretServiceStore, KeyLivesInTheKeyring) {
  auto s =
      NewSealedStore(dir, Backend::Auto, [this](std::string_view l) { logged.emplace_back(l); });
  EXPECT_TRUE(logged.empty());  // the keyring is asked on first use

  ASSERT_TRUE(s->Put(kProfile, kSecret));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Secret Service"), std::string::npos) << logged[0];
  std::string raw = testing::ReadAll(dir / kProfile);
  EXPECT_EQ(raw.substr(0, 5), std::string("BXP\x02\x01"));
  EXPECT_EQ(raw.find(kSecret), std::string::npos);
  EXPECT_FALSE(fs::exists(KeyFilePath(dir)));

  auto again = NewSealedStore(dir, Backend::SecretService, {});
  auto got = again->Get(kProfile);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kSecret);

  // The key is the keyring's: with it gone the file no longer opens.
  ASSERT_TRUE(NewSecretServiceKey()->Remove());
  EXPECT_FALSE(again->Get(kProfile));
}

TEST_F(SecretServiceStore, FilesOfTheOtherBackendStillOpen) {
  auto fileBacked = NewSealedStore(dir, Backend::KeyFile, {});
  ASSERT_TRUE(fileBacked->Put(kProfile, kSecret));

  auto s = NewSealedStore(dir, Backend::Auto, {});
  ASSERT_TRUE(s->Put("second_0123456789", kSecret2));
  EXPECT_EQ(*s->Get(kProfile), kSecret);
  EXPECT_EQ(*s->Get("second_0123456789"), kSecret2);
  EXPECT_EQ(*fileBacked->Get("second_0123456789"), kSecret2);
}

TEST_F(SecretServiceStore, DeleteAllForgetsTheKey) {
  auto s = NewSealedStore(dir, Backend::SecretService, {});
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  ASSERT_TRUE(NewSecretServiceKey()->Load(false));
  ASSERT_TRUE(s->DeleteAll());
  EXPECT_FALSE(fs::exists(dir));
  auto key = NewSecretServiceKey()->Load(false);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "pairing: no key in the Secret Service");
  EXPECT_TRUE(s->DeleteAll());  // nothing left: still success
}

}  // namespace
}  // namespace brellox::pairing
