#include "state/state.h"

#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace brellox::state {
namespace {

using brellox::testing::ReadAll;
using brellox::testing::TempDir;
using brellox::testing::WriteFile;

State fullState() {
  State s;
  s.Lockdown[LockdownKey("codex", "/opt/codex", "0.164.0")] = {
      .OK = true,
      .Stage = "",
      .Reason = "",
      .Canary = true,
      .CheckedAt = Time::Date(2025, 3, 4, 5, 6, 7, 120000000, 0),
  };
  s.Lockdown[LockdownKey("claude-code", "C:\\a<b>&c", "2.1.310")] = {
      .OK = false,
      .Stage = "structure",
      .Reason = "tool <Bash> & more",
      .Canary = false,
      .CheckedAt = Time::Date(2025, 3, 4, 5, 6, 7, 0, 3600),
  };
  s.Quota["codex"] = {.Windows = std::nullopt, .ObservedAt = Time()};
  s.Quota["claude-code"] = {
      .Windows =
          std::vector<Window>{
              {.Kind = "five_hour", .Status = "allowed", .UsedPercent = 0.0, .ResetsAt = Time()},
              {.Kind = "seven_day",
               .Status = "",
               .UsedPercent = 42.5,
               .ResetsAt = Time::Date(2025, 12, 31, 23, 59, 59, 1, -5 * 3600)},
              {.Kind = "opus", .Status = "", .UsedPercent = std::nullopt, .ResetsAt = Time()},
          },
      .ObservedAt = Time::Date(2025, 1, 2, 3, 4, 5),
  };
  s.Quota["Zed"] = {.Windows = std::vector<Window>{}, .ObservedAt = Time()};
  s.Selected["codex"] = {.Path = "/usr/bin/codex", .Source = "existing"};
  s.Selected["\xC3\xA9"] = {.Path = "", .Source = ""};
  s.LastUpdateCheck = Time::Date(2025, 6, 7, 8, 9, 10, 500, 2 * 3600);
  return s;
}

constexpr std::string_view kFullText = R"({
  "lockdown": {
    "claude-code|C:\\a\u003cb\u003e\u0026c|2.1.310": {
      "ok": false,
      "stage": "structure",
      "reason": "tool \u003cBash\u003e \u0026 more",
      "checkedAt": "2025-03-04T05:06:07+01:00"
    },
    "codex|/opt/codex|0.164.0": {
      "ok": true,
      "canary": true,
      "checkedAt": "2025-03-04T05:06:07.12Z"
    }
  },
  "quota": {
    "Zed": {
      "windows": [],
      "observedAt": "0001-01-01T00:00:00Z"
    },
    "claude-code": {
      "windows": [
        {
          "kind": "five_hour",
          "status": "allowed",
          "usedPercent": 0,
          "resetsAt": "0001-01-01T00:00:00Z"
        },
        {
          "kind": "seven_day",
          "usedPercent": 42.5,
          "resetsAt": "2025-12-31T23:59:59.000000001-05:00"
        },
        {
          "kind": "opus",
          "resetsAt": "0001-01-01T00:00:00Z"
        }
      ],
      "observedAt": "2025-01-02T03:04:05Z"
    },
    "codex": {
      "windows": null,
      "observedAt": "0001-01-01T00:00:00Z"
    }
  },
  "selected": {
    "codex": {
      "path": "/usr/bin/codex",
      "source": "existing"
    },
    "é": {
      "path": "",
      "source": ""
    }
  },
  "lastUpdateCheck": "2025-06-07T08:09:10.0000005+02:00"
})";

constexpr std::string_view kEmptyText = "{\n  \"lastUpdateCheck\": \"0001-01-01T00:00:00Z\"\n}";

TEST(StateFile, ExactBytes) {
  EXPECT_EQ(Encode(fullState()), kFullText);
  EXPECT_EQ(Encode(State{}), kEmptyText);
}

TEST(StateFile, ReadsBackWhatItWrote) {
  State s = Decode(kFullText);
  EXPECT_EQ(Encode(s), kFullText);
  ASSERT_TRUE(s.Quota["claude-code"].Windows.has_value());
  EXPECT_EQ(s.Quota["claude-code"].Windows->at(0).UsedPercent, 0.0);
  EXPECT_FALSE(s.Quota["claude-code"].Windows->at(2).UsedPercent.has_value());
  EXPECT_FALSE(s.Quota["codex"].Windows.has_value());
  EXPECT_EQ(s.LastUpdateCheck.OffsetSeconds(), 2 * 3600);
}

TEST(StateFile, UnreadableTextIsTheEmptyState) {
  for (std::string_view text : {
           "",
           "not json",
           "{\"lockdown\": {",
           "[]",
           "{\"lockdown\": 5}",
           "{\"lockdown\": {\"k\": {\"ok\": \"yes\"}}}",
           "{\"quota\": {\"codex\": {\"windows\": {}}}}",
           "{\"quota\": {\"codex\": {\"windows\": [{\"usedPercent\": \"10\"}]}}}",
           "{\"selected\": {\"codex\": {\"path\": 1}}, \"lastUpdateCheck\": "
           "\"2025-01-01T00:00:00Z\"}",
           "{\"lastUpdateCheck\": \"yesterday\"}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encode(Decode(text)), kEmptyText);
  }
}

TEST(StateFile, UnknownMembersAreDropped) {
  State s = Decode(R"({"extra": 1, "selected": {"codex": {"path": "/p", "source": "managed",
      "other": true}}, "lastUpdateCheck": null})");
  EXPECT_EQ(Encode(s), R"({
  "selected": {
    "codex": {
      "path": "/p",
      "source": "managed"
    }
  },
  "lastUpdateCheck": "0001-01-01T00:00:00Z"
})");
}

std::vector<std::string> stateTemps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".state-")) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

TEST(Store, MissingFileIsEmptyAndFirstUpdateCreatesIt) {
  TempDir tmp;
  auto store = Open(tmp / "home/.brellox/state.json");
  EXPECT_EQ(Encode(store->Get()), kEmptyText);
  EXPECT_FALSE(fs::exists(store->Path));

  ASSERT_TRUE(store->Update([](State& s) { s.Selected["codex"] = {"/p", "managed"}; }));
  EXPECT_EQ(store->Get().Selected.at("codex").Path, "/p");

#if !defined(_WIN32)
  // Windows has no mode bits: owner-only access there is base's access list, tested in base.
  struct stat st;
  ASSERT_EQ(::stat(store->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store->Path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_TRUE(stateTemps(store->Path.parent_path()).empty());
}

TEST(Store, CorruptFileIsReadAsEmptyAndReplacedByTheNextUpdate) {
  TempDir tmp;
  auto path = WriteFile(tmp / "state.json", "{\"selected\": {\"codex\": tru");
  Store store(path);
  EXPECT_TRUE(store.Get().Selected.empty());

  ASSERT_TRUE(store.Update([](State& s) { s.Selected["codex"] = {"/p", "managed"}; }));
  EXPECT_EQ(ReadAll(path), R"({
  "selected": {
    "codex": {
      "path": "/p",
      "source": "managed"
    }
  },
  "lastUpdateCheck": "0001-01-01T00:00:00Z"
})");
}

TEST(Store, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  TempDir tmp;
  // A folder in the file's place makes the final rename fail.
  WriteFile(tmp / "state.json/keep", "old");
  Store store(tmp / "state.json");
  auto r = store.Update([](State& s) { s.Selected["codex"] = {"/p", "managed"}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos) << r.error().Text();
  EXPECT_EQ(ReadAll(tmp / "state.json/keep"), "old");
  EXPECT_TRUE(stateTemps(tmp.path()).empty());
}

TEST(Store, ConcurrentUpdatesLoseNothing) {
  TempDir tmp;
  Store store(tmp / "state.json");
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; i++) {
        auto r = store.Update([&](State& s) {
          s.Selected[fmt::format("cli-{}-{}", t, i)] = {"/p", "managed"};
        });
        EXPECT_TRUE(r) << r.error().Text();
        (void)store.Get();
      }
    });
  }
  threads.clear();
  State s = store.Get();
  EXPECT_EQ(s.Selected.size(), static_cast<size_t>(kThreads * kEach));
}

// Two stores on one file stand for two companions: each holds its own lock file handle, so
// they exclude each other as processes do.
TEST(Store, StoresOfOneFileLoseNothingOfEachOther) {
  TempDir tmp;
  Store a(tmp / "state.json"), b(tmp / "state.json");
  constexpr int kEach = 40;
  std::vector<std::jthread> threads;
  for (Store* s : {&a, &b}) {
    threads.emplace_back([s, &a] {
      for (int i = 0; i < kEach; i++) {
        auto r = s->Update([&](State& st) {
          st.Selected[fmt::format("{}-{}", s == &a ? "a" : "b", i)] = {"/p", "managed"};
        });
        EXPECT_TRUE(r) << r.error().Text();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(a.Get().Selected.size(), size_t{2 * kEach});
}

TEST(Prune, KeepsTheNewestVerdictsPerCLIAndDropsThoseOfRemovedCopies) {
  TempDir tmp;
  const std::string here = WriteFile(tmp / "claude", "").string();
  const std::string gone = (tmp / "removed-codex").string();
  auto at = [](int sec) { return Time::FromUnix(1700000000 + sec); };
  State s;
  // Twelve versions of one copy, checked one second apart, and one of a copy since removed.
  for (int v = 0; v < 12; v++) {
    s.Lockdown[LockdownKey("claude-code", here, fmt::format("2.1.{}", v))] = {
        .OK = true, .Stage = "", .Reason = "", .Canary = false, .CheckedAt = at(v)};
  }
  s.Lockdown[LockdownKey("codex", gone, "0.1.0")] = {
      .OK = true, .Stage = "", .Reason = "", .Canary = false, .CheckedAt = at(100)};
  const auto before = s.Lockdown;

  struct Case {
    const char* name;
    std::function<void(State&)> change;
    size_t claude;      // claude-code records left
    bool newestKept;    // 2.1.11, the newest before the change
    bool oldestKept;    // 2.1.0
    bool removedKept;   // the record of the removed codex
  };
  for (const auto& c : std::vector<Case>{
           {"nothing written", [](State&) {}, kVerdictsPerCLI, true, false, false},
           {"a new verdict is kept besides the newest others",
            [&](State& st) {
              st.Lockdown[LockdownKey("claude-code", here, "9.9.9")] = {
                  .OK = false, .Stage = "canary", .Reason = "", .Canary = false,
                  .CheckedAt = at(-50)};
            },
            kVerdictsPerCLI, true, false, false},
           {"an old verdict just rewritten stays",
            [&](State& st) {
              st.Lockdown[LockdownKey("claude-code", here, "2.1.0")].Reason = "again";
            },
            kVerdictsPerCLI, true, true, false},
           {"a verdict just written for a missing path stays",
            [&](State& st) {
              st.Lockdown[LockdownKey("codex", gone, "0.1.0")].CheckedAt = at(200);
            },
            kVerdictsPerCLI, true, false, true},
       }) {
    State st = s;
    c.change(st);
    Prune(st, before);
    size_t claude = 0;
    for (const auto& [k, v] : st.Lockdown) {
      claude += k.starts_with("claude-code|") ? 1 : 0;
    }
    EXPECT_EQ(claude, c.claude) << c.name;
    EXPECT_EQ(st.Lockdown.count(LockdownKey("claude-code", here, "2.1.11")), c.newestKept ? 1u : 0u)
        << c.name;
    EXPECT_EQ(st.Lockdown.count(LockdownKey("claude-code", here, "2.1.0")), c.oldestKept ? 1u : 0u)
        << c.name;
    EXPECT_EQ(st.Lockdown.count(LockdownKey("codex", gone, "0.1.0")), c.removedKept ? 1u : 0u)
        << c.name;
  }
}

TEST(Prune, UpdateBoundsARecordPileOfAnyAge) {
  TempDir tmp;
  const std::string here = WriteFile(tmp / "codex", "").string();
  State big;
  for (int v = 0; v < 500; v++) {
    big.Lockdown[LockdownKey("codex", here, fmt::format("0.{}.0", v))] = {
        .OK = true, .Stage = "", .Reason = "", .Canary = false,
        .CheckedAt = Time::FromUnix(1700000000 + v)};
  }
  WriteFile(tmp / "state.json", Encode(big));
  Store store(tmp / "state.json");
  ASSERT_TRUE(store.Update([](State& s) { s.LastUpdateCheck = Time::FromUnix(1); }));
  State s = store.Get();
  EXPECT_EQ(s.Lockdown.size(), kVerdictsPerCLI);
  EXPECT_EQ(s.Lockdown.count(LockdownKey("codex", here, "0.499.0")), 1u);
}

}  // namespace
}  // namespace brellox::state
