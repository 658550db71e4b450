#include "pairing/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/files.h"
#include "execx/execx.h"
#include "pairing/pairing.h"
#include "pairing/seal.h"
#include "testing/temp_dir.h"
#include "testing/support.h"

namespace brellox::pairing {
namespace {

constexpr std::string_view kProfile = "profile_0123456789";
constexpr std::string_view kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kSecret2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

unsigned mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A store whose files are the secret text as it is, counting every use of the transforms.
struct plainStore {
  int protects = 0;
  int opens = 0;
  FileStore s;
  explicit plainStore(fs::path dir) {
    s.Dir = std::move(dir);
    s.protect = [this](std::string_view, std::string_view b) -> Result<std::string> {
      protects++;
      return std::string(b);
    };
    s.open = [this](std::string_view, std::string_view b) -> Result<std::string> {
      opens++;
      return std::string(b);
    };
  }
};

class PairingStore : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp / "Brellox" / "pairings";
  std::vector<std::string> logged;
  std::unique_ptr<FileStore> sealed() {
    return NewSealedStore(dir, Backend::KeyFile,
                          [this](std::string_view l) { logged.emplace_back(l); });
  }
};

TEST_F(PairingStore, SecretSurvivesNewStoreAndNewProcess) {
  ASSERT_TRUE(sealed()->Put(kProfile, kSecret));
  auto got = sealed()->Get(kProfile);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kSecret);

  // Another process reads it back.
  execx::Input in;
  in.Name = STORE_READER;
  in.Args = {dir.string(), std::string(kProfile)};
  auto out = execx::Run(Token(), in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->ExitCode, 0) << out->Stderr;
  EXPECT_EQ(out->Stdout, kSecret);
}

TEST_F(PairingStore, FileHoldsNoClearCopyAndIsPrivate) {
  auto s = sealed();
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  std::string raw = testing::ReadAll(dir / kProfile);
  std::string bytes = *decode32(kSecret);
  EXPECT_EQ(raw.find(kSecret), std::string::npos);
  EXPECT_EQ(raw.find(bytes.substr(0, 8)), std::string::npos);
  EXPECT_EQ(raw.substr(0, 5), std::string("BXP\x02\x02"));
  EXPECT_EQ(raw.size(), 5 + 12 + kSecret.size() + 16);

  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / kProfile), 0600u);
  fs::path key = tmp / "Brellox" / "pairing.key";
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(raw.find(testing::ReadAll(key)), std::string::npos);

  // The same secret sealed twice gives two different files: the nonce is fresh.
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  EXPECT_NE(testing::ReadAll(dir / kProfile), raw);

  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(key.string()), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("file permissions only"), std::string::npos) << logged[0];
}

TEST_F(PairingStore, SecondPutReplacesAndLeavesNoTemporary) {
  auto s = sealed();
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  ASSERT_TRUE(s->Put(kProfile, kSecret2));
  EXPECT_EQ(*s->Get(kProfile), kSecret2);
  EXPECT_EQ(testing::Names(dir), std::vector<std::string>{std::string(kProfile)});
}

TEST_F(PairingStore, FailedPutKeepsEarlierPairingAndLeavesNoTemporary) {
  plainStore p(dir);
  ASSERT_TRUE(p.s.Put(kProfile, kSecret));

  // Protection fails: the earlier pairing stays.
  p.s.protect = [](std::string_view, std::string_view) -> Result<std::string> {
    return Fail("sealing broke");
  };
  auto r = p.s.Put(kProfile, kSecret2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sealing broke");
  EXPECT_EQ(*p.s.Get(kProfile), kSecret);

  // The rename fails (a folder is in the way): its error comes back and no temporary remains.
  plainStore q(dir);
  std::string other = "other_profile_0123";
  fs::create_directories(dir / other / "x");
  r = q.s.Put(other, kSecret);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos) << r.error().Text();
  EXPECT_EQ(testing::Names(dir), (std::vector<std::string>{other, std::string(kProfile)}));
}

TEST_F(PairingStore, InvalidProfileNeverReachesTheFileSystem) {
  // A file outside the folder that a crafted id would name.
  fs::create_directories(tmp / "outside");
  testing::WriteFile(tmp / "outside" / "victim0123456789", std::string(kSecret));
  std::string ids[] = {
      "../outside/victim0123456789",
      "../../Brellox/outside/victim0123456789",
      (tmp / "outside" / "victim0123456789").string(),
      "..\\outside\\victim0123456789",
      "..aaaaaaaaaaaaaaaaaa",
      "short",
      "",
  };
  plainStore p(dir);
  for (const auto& id : ids) {
    auto g = p.s.Get(id);
    ASSERT_FALSE(g) << id;
    EXPECT_TRUE(g.error().Is(ErrNotFound())) << id;
    auto put = p.s.Put(id, kSecret2);
    ASSERT_FALSE(put) << id;
    EXPECT_EQ(put.error().Text(), "pairing: bad profile id");
    auto del = p.s.Delete(id);
    ASSERT_FALSE(del) << id;
    EXPECT_EQ(del.error().Text(), "pairing: bad profile id");
  }
  EXPECT_EQ(p.opens, 0);
  EXPECT_EQ(p.protects, 0);
  EXPECT_FALSE(fs::exists(dir));  // Put never got as far as making the folder
  EXPECT_EQ(testing::ReadAll(tmp / "outside" / "victim0123456789"), kSecret);
}

TEST_F(PairingStore, NotFoundAndBadSecret) {
  plainStore p(dir);
  auto g = p.s.Get(kProfile);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrNotFound()));
  EXPECT_EQ(g.error().Text(), "pairing: not found");

  // A file that is blank once trimmed holds no pairing; white space around a secret is trimmed.
  testing::WriteFile(dir / kProfile, " \r\n\t");
  EXPECT_TRUE(p.s.Get(kProfile).error().Is(ErrNotFound()));
  testing::WriteFile(dir / kProfile, "\n" + std::string(kSecret) + "\r\n");
  EXPECT_EQ(*p.s.Get(kProfile), kSecret);

  // An unreadable pairing is an error, not "not found".
  fs::create_directories(dir / "folder_0123456789");
  g = p.s.Get("folder_0123456789");
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().Is(ErrNotFound()));

  for (auto [secret, want] : {std::pair{std::string(kSecret) + "=", "not base64url"},
                              std::pair{std::string("AAAA"), "not 32 bytes"}}) {
    auto r = p.s.Put("fresh_0123456789", secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_FALSE(fs::exists(dir / "fresh_0123456789"));
}

TEST_F(PairingStore, DeleteAndDeleteAll) {
  auto s = sealed();
  EXPECT_TRUE(s->DeleteAll());  // never created
  EXPECT_TRUE(s->Delete(kProfile));

  ASSERT_TRUE(s->Put(kProfile, kSecret));
  ASSERT_TRUE(s->Put("second_0123456789", kSecret2));
  ASSERT_TRUE(s->Delete(kProfile));
  EXPECT_TRUE(s->Get(kProfile).error().Is(ErrNotFound()));
  EXPECT_EQ(*s->Get("second_0123456789"), kSecret2);

  fs::path key = KeyFilePath(dir);
  std::string oldKey = testing::ReadAll(key);
  ASSERT_TRUE(s->DeleteAll());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(tmp / "Brellox"));

  // Pairing again starts with a fresh key.
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  EXPECT_EQ(*s->Get(kProfile), kSecret);
  EXPECT_NE(testing::ReadAll(key), oldKey);
}

TEST_F(PairingStore, KeyTroubleIsAnErrorNotAMissingPairing) {
  auto s = sealed();
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  fs::path key = KeyFilePath(dir);

  // Another key: the file does not open.
  std::string other(32, 'k');
  testing::WriteFile(key, other);
  auto g = s->Get(kProfile);
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().Is(ErrNotFound()));

  // No key: Get does not make one.
  fs::remove(key);
  EXPECT_FALSE(s->Get(kProfile));
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(PairingStore, UnusableKeyFileIsReplacedByTheNextPairing) {
  fs::path key = KeyFilePath(dir);
  fs::path elsewhere = tmp / "elsewhere.key";
  auto writeKey = [](const fs::path& p, const std::string& data, unsigned perms = 0600) {
    testing::WriteFile(p, data);
    fs::permissions(p, static_cast<fs::perms>(perms));
  };
  struct {
    std::string name;
    std::function<void()> spoil;
    std::string logged;
  } cases[] = {
      {"5 bytes", [&] { writeKey(key, "short"); }, "holds 5 bytes instead of 32"},
      {"empty", [&] { writeKey(key, ""); }, "holds 0 bytes"},
      {"readable by others", [&] { writeKey(key, std::string(32, 'k'), 0644); },
       "is open to other users (mode 644)"},
      {"a link to a good key",
       [&] {
         writeKey(elsewhere, std::string(32, 'e'));
         fs::create_symlink(elsewhere, key);
       },
       "is a symbolic link"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(tmp / "Brellox").value();
    fs::remove(elsewhere);
    MakePrivateDirs(dir).value();
    c.spoil();
    logged.clear();
    auto s = sealed();

    // Reading never replaces the key: the pairing is only unreadable.
    auto g = s->Get(kProfile);
    EXPECT_TRUE(!g && g.error().Is(ErrNotFound()));
    testing::WriteFile(dir / "other_profile_0123", "BXP\x02\x02" + std::string(40, 'x'));
    auto bad = s->Get("other_profile_0123");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("damaged"), std::string::npos) << bad.error().Text();

    // Pairing logs it once, starts a new key and works.
    auto put = s->Put(kProfile, kSecret);
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_EQ(*s->Get(kProfile), kSecret);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[1].find(c.logged), std::string::npos) << logged[1];
    EXPECT_NE(logged[1].find("starting a new key"), std::string::npos) << logged[1];
    EXPECT_FALSE(fs::is_symlink(key));
    EXPECT_EQ(mode(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(testing::ReadAll(elsewhere), std::string(32, 'e'));  // never written through
    }
    EXPECT_EQ(*sealed()->Get(kProfile), kSecret);
  }
}

TEST_F(PairingStore, FileCopiedToAnotherProfileDoesNotOpen) {
  auto s = sealed();
  std::string x = "profile_x_0123456789", y = "profile_y_0123456789";
  ASSERT_TRUE(s->Put(x, kSecret));
  ASSERT_TRUE(s->Put(y, kSecret2));
  fs::copy_file(dir / x, dir / y, fs::copy_options::overwrite_existing);
  auto g = s->Get(y);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().Text().find("for this profile"), std::string::npos) << g.error().Text();
  EXPECT_EQ(*s->Get(x), kSecret);
}

TEST_F(PairingStore, FirstPutsOfSeveralCompanionsAgreeOnOneKey) {
  constexpr int kStores = 8;
  std::vector<std::thread> threads;
  std::vector<Result<void>> results(kStores);
  for (int i = 0; i < kStores; i++) {
    threads.emplace_back([&, i] {
      results[i] = NewSealedStore(dir, Backend::KeyFile, {})
                       ->Put("profile_" + std::to_string(i) + "_0123456789", kSecret);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  auto s = sealed();
  for (int i = 0; i < kStores; i++) {
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    auto g = s->Get("profile_" + std::to_string(i) + "_0123456789");
    ASSERT_TRUE(g) << i << ": " << g.error().Text();
  }
  EXPECT_EQ(testing::Names(tmp / "Brellox"), (std::vector<std::string>{"pairing.key", "pairings"}));
}

TEST(Seal, RefusesWhatItDidNotMake) {
  std::string key(32, 'K');
  auto sealed = Seal(key, KeyKind::KeyFile, kProfile, kSecret);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*Unseal(key, kProfile, *sealed), kSecret);
  EXPECT_EQ(*SealedKind(*sealed), KeyKind::KeyFile);
  EXPECT_EQ(*SealedKind(*Seal(key, KeyKind::SecretService, kProfile, kSecret)),
            KeyKind::SecretService);

  auto flip = [&](size_t at) {
    std::string s = *sealed;
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct {
    std::string name, data, key;
    std::string profile = std::string(kProfile);
  } cases[] = {
      {"another profile", *sealed, key, "profile_0123456788"},
      {"older unbound form", std::string(sealed->substr(0, 3)) + '\x01' + sealed->substr(4), key},
      {"ciphertext", flip(20), key},
      {"tag", flip(sealed->size() - 1), key},
      {"nonce", flip(6), key},
      {"version", flip(3), key},
      {"key kind", std::string(sealed->substr(0, 4)) + '\x07' + sealed->substr(5), key},
      {"magic", flip(0), key},
      {"cut", sealed->substr(0, 5 + 12 + 15), key},
      {"empty", "", key},
      {"other key", *sealed, std::string(32, 'L')},
      {"short key", *sealed, std::string(16, 'K')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Unseal(c.key, c.profile, c.data)) << c.name;
  }
  auto older = Unseal(key, kProfile, cases[1].data);
  EXPECT_EQ(older.error().Text(),
            "pairing: the pairing file is of an older form; pair the profile again");
  EXPECT_FALSE(Seal(std::string(31, 'K'), KeyKind::KeyFile, kProfile, kSecret));
}

TEST_F(PairingStore, DefaultWithoutSecretServiceUsesKeyFile) {
  // No session bus to ask, and no display to start one on.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str());
  testing::ScopedEnv display("DISPLAY", nullptr);
  testing::ScopedEnv local("LOCALAPPDATA", tmp.path().c_str());
#if defined(__linux__)
  // Linux keeps them in the XDG data folder.
  fs::path dir = tmp / "brellox" / "pairings";
  testing::ScopedEnv data("XDG_DATA_HOME", tmp.path().c_str());
#endif
  auto s = Default([this](std::string_view l) { logged.emplace_back(l); });
  EXPECT_EQ(s->Dir, dir);
  // The keyring is asked on first use, not when the store is made.
  EXPECT_TRUE(logged.empty());

  ASSERT_TRUE(s->Put(kProfile, kSecret));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("pairing.key"), std::string::npos) << logged[0];
  EXPECT_TRUE(fs::exists(KeyFilePath(dir)));
  EXPECT_EQ(*s->Get(kProfile), kSecret);
  EXPECT_EQ(logged.size(), 1u);
}

#if defined(__linux__)
TEST_F(PairingStore, SecretServiceThatFailsFallsBackToKeyFile) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str());
  testing::ScopedEnv display("DISPLAY", nullptr);
  auto s = NewSealedStore(dir, Backend::SecretService,
                          [this](std::string_view l) { logged.emplace_back(l); });
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  EXPECT_EQ(testing::ReadAll(dir / kProfile).substr(0, 5), std::string("BXP\x02\x02"));
  EXPECT_EQ(*s->Get(kProfile), kSecret);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("Secret Service"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("instead"), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("pairing.key"), std::string::npos) << logged[1];
}
#endif

}  // namespace
}  // namespace brellox::pairing
