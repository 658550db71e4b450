#include "uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "testing/support.h"

namespace brellox::uninstall {
namespace {

using testing::WriteFile;

// Holds secrets in memory; DeleteAll can be made to fail.
class fakeStore : public pairing::Store {
 public:
  std::map<std::string, std::string> secrets;
  bool failDeleteAll = false;
  fs::path dir;  // the folder of its files, removed by DeleteAll; none: no files

  Result<void> Delete(std::string_view profile) override {
    secrets.erase(std::string(profile));
    return {};
  }
  Result<void> DeleteAll() override {
    if (failDeleteAll) {
      return Fail("pairing: remove: permission denied");
    }
    secrets.clear();
    return dir.empty() ? Result<void>() : RemoveAll(dir);
  }
  Result<std::string> Get(std::string_view profile) override {
    auto it = secrets.find(std::string(profile));
    if (it == secrets.end()) {
      return Fail("pairing: not found");
    }
    return it->second;
  }
  Result<void> Put(std::string_view profile, std::string_view secret) override {
    secrets[std::string(profile)] = secret;
    return {};
  }
};

// An installed companion with paired browsers and every data entry of the Brellox folder.
class Uninstall : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path home = tmp / "home";
  // The old pairing folders are found below HOME.
  testing::ScopedEnv h{"HOME", home.c_str()};
  testing::ScopedEnv up{"USERPROFILE", nullptr};
  testing::ScopedEnv la{"LOCALAPPDATA", nullptr};
  fs::path brellox = home / ".brellox";
  fs::path manifest = home / ".config/google-chrome/NativeMessagingHosts/io.brellox.companion.json";
  fakeStore store;
  registrar::Registrar reg;

  void SetUp() override {
    reg = registrar::New(nullptr, "linux", "2.0.0");
    reg.Exe = WriteFile(tmp / "program", "#!/bin/sh\n");
    reg.Origins = {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"};
    reg.Home = home;
    reg.ConfigHome = home / ".config";
    reg.Root = brellox / "companion";
    ASSERT_TRUE(reg.Install(Token()));
    ASSERT_TRUE(fs::exists(manifest));
    ASSERT_TRUE(store.Put("profile_a", "secret-a"));
    ASSERT_TRUE(store.Put("profile_b", "secret-b"));
    WriteFile(brellox / "cli/codex/0.164.0/codex", "cli");
    WriteFile(brellox / "config/codex/auth.json", "{}");
    WriteFile(brellox / "run/codex.slot0.lock", "");
    WriteFile(brellox / "logs/companion.log", "log\n");
    WriteFile(brellox / "state.json", "{}");
    WriteFile(brellox / "pairings/old", "x");
  }
};

TEST_F(Uninstall, WithoutTheFlagKeepsTheData) {
  auto rep = uninstall::Run(Token(), reg, &store, false, brellox);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifest});
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(store.secrets.empty());
  EXPECT_EQ(testing::Names(brellox),
            (std::vector<std::string>{"cli", "config", "logs", "pairings", "run", "state.json"}));
  EXPECT_TRUE(fs::exists(brellox / "cli/codex/0.164.0/codex"));
}

TEST_F(Uninstall, WithTheFlagRemovesEverything) {
  struct row {
    std::string name;
    std::vector<std::string> absent;  // entries never made
  };
  std::vector<row> rows = {{"all present", {}}, {"no logs", {"logs"}}, {"nothing", {}}};
  rows[2].absent.assign(std::begin(kDataEntries), std::end(kDataEntries));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    for (const auto& e : r.absent) {
      RemoveAll(brellox / e).value();
    }
    auto rep = uninstall::Run(Token(), reg, &store, true, brellox);
    ASSERT_TRUE(rep) << rep.error().Text();
    EXPECT_FALSE(fs::exists(brellox));
    EXPECT_TRUE(store.secrets.empty());
    EXPECT_TRUE(fs::exists(home / ".config"));
  }
}

TEST_F(Uninstall, SaysWhatWasRemovedAndLeavesNoEmptyFolderOfOurs) {
  fs::path data = home / ".local/share/brellox";
  store.dir = data / "pairings";
  WriteFile(store.dir / "Default", "sealed");
  fs::create_directories(home / "AppData/Local/Brellox");  // left by an earlier version
  auto rep = uninstall::Run(Token(), reg, &store, true, brellox, store.dir);
  ASSERT_TRUE(rep) << rep.error().Text();
  auto has = [&](const fs::path& p) {
    return std::find(rep->Removed.begin(), rep->Removed.end(), p.string()) != rep->Removed.end();
  };
  for (const fs::path& p : {manifest, manifest.parent_path(), home / ".config/google-chrome",
                            store.dir, data, home / "AppData/Local/Brellox", home / "AppData",
                            brellox / "cli", brellox}) {
    EXPECT_TRUE(has(p)) << p;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_EQ(testing::Names(home), (std::vector<std::string>{".config", ".local"}));

  // A second run has nothing to remove, and says so through an empty list.
  auto again = uninstall::Run(Token(), reg, &store, true, brellox, store.dir);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Removed.empty());
}

TEST_F(Uninstall, BrowserFolderThatIsAFileDoesNotStopIt) {
  WriteFile(home / ".config/vivaldi", "a file where a browser folder would be");
  WriteFile(home / ".config/microsoft-edge", "another");
  auto rep = uninstall::Run(Token(), reg, &store, false, brellox);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifest});
  EXPECT_FALSE(fs::exists(brellox / "companion"));
  EXPECT_TRUE(store.secrets.empty());
}

TEST_F(Uninstall, TwiceInARowSucceeds) {
  for (bool removeAll : {false, true}) {
    SCOPED_TRACE(removeAll);
    SetUp();
    ASSERT_TRUE(uninstall::Run(Token(), reg, &store, removeAll, brellox));
    auto again = uninstall::Run(Token(), reg, &store, removeAll, brellox);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->Manifests.empty() && again->Warnings.empty());
    EXPECT_EQ(fs::exists(brellox), !removeAll);
  }
  // Without a pairing store.
  ASSERT_TRUE(uninstall::Run(Token(), reg, nullptr, true, brellox));
}

TEST_F(Uninstall, AFailedStepStopsTheRest) {
  // The registration cannot be removed: nothing else is touched.
  RemoveAll(manifest).value();
  WriteFile(manifest / "inside", "x");
  auto rep = uninstall::Run(Token(), reg, &store, true, brellox);
  ASSERT_FALSE(rep);
  EXPECT_EQ(store.secrets.size(), 2u);
  EXPECT_TRUE(fs::exists(brellox / "state.json"));
  EXPECT_TRUE(fs::exists(brellox / "companion"));

  // The secrets cannot be deleted: the data stays; fixed, a second run finishes the job.
  RemoveAll(manifest).value();
  store.failDeleteAll = true;
  auto failed = uninstall::Run(Token(), reg, &store, true, brellox);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "pairing: remove: permission denied");
  EXPECT_EQ(testing::Names(brellox),
            (std::vector<std::string>{"cli", "config", "logs", "pairings", "run", "state.json"}));
  store.failDeleteAll = false;
  ASSERT_TRUE(uninstall::Run(Token(), reg, &store, true, brellox));
  EXPECT_FALSE(fs::exists(brellox));
}

}  // namespace
}  // namespace brellox::uninstall
