#include "diagnostics/log.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/temp_dir.h"

namespace brellox::diagnostics {
namespace {

using brellox::testing::ReadAll;
using brellox::testing::TempDir;
using brellox::testing::WriteFile;
using ::testing::ElementsAre;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += s;
  }
  return out;
}

TEST(Redact, Rules) {
  const std::string longText = repeat("ab. ", 500);
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::string home = "/home/alice";
  } cases[] = {
      {"jwt", "jwt eyJhbGciOi.eyJzdWIiOi.sig123 end", "jwt [token] end"},
      {"bearer", "got bearer abcdefgh12 ok", "got Bearer [token] ok"},
      {"short bearer stays", "bearer abcdefg", "bearer abcdefg"},
      {"authorization header", "Authorization: Bearer abcdefgh12345",
       "Authorization: [redacted] [token]"},
      {"sk key", "key sk-abcdefgh1234 used", "key [key] used"},
      {"password", "password=hunter22 next", "password=[redacted] next"},
      {"short password stays", "password=abc", "password=abc"},
      {"json member", R"({"token": "abcd1234", "n": 1})", R"({"token": "[redacted]", "n": 1})"},
      {"api key any case", "API-Key: abcdef; Api_Key='wxyz9'",
       "API-Key: [redacted] Api_Key='[redacted]'"},
      {"email", "mail alice.b+x@example.co.uk now", "mail [email] now"},
      {"blob", "id " + repeat("0123456789", 4) + " end", "id [blob] end"},
      {"39 characters stay", repeat("a", 39), repeat("a", 39)},
      {"url query", "GET https://api.example.com/v1/x?a=1&b=2 done",
       "GET https://api.example.com/v1/x?[query] done"},
      {"url query with secret", "see http://h.io/p?access_token=abcdef&u=a@b.io",
       "see http://h.io/p?[query]"},
      {"home folder", "open /home/alice/.brellox/state.json", "open ~/.brellox/state.json"},
      {"long home name",
       "sealed with a key in /home/ann.lee-averyverylongname/AppData/Local/Brellox/pairing.key "
       "(protected by file permissions only)",
       "sealed with a key in ~/AppData/Local/Brellox/pairing.key (protected by file permissions "
       "only)",
       "/home/ann.lee-averyverylongname"},
      {"home of one character", "a/b", "a/b", "/"},
      {"no home", "/home/alice", "/home/alice", ""},
      {"length", longText, longText.substr(0, 600) + "\xE2\x80\xA6"},
      {"600 bytes stay", longText.substr(0, 600), longText.substr(0, 600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redact(c.in, c.home), c.want) << c.name;
  }
}

Log::Options at(Time t) {
  return {.Now = [t] { return t; }, .Home = "/home/alice"};
}

TEST(Log, LineForm) {
  TempDir tmp;
  // Half past midnight two hours east of UTC is still the day before in UTC.
  Log log(tmp / "logs/companion.log", at(Time::Date(2024, 1, 1, 0, 30, 5, 123456789, 7200)));
  log.Printf("start {} in {}", 3, "/home/alice/x");
  log.Printf("trace:\nline two\nline three");
  log.Func()("from the log function password=secret1");

  EXPECT_THAT(log.Lines(0),
              ElementsAre("2023-12-31T22:30:05Z start 3 in ~/x",
                          "2023-12-31T22:30:05Z trace: line two line three",
                          "2023-12-31T22:30:05Z from the log function password=[redacted]"));
  EXPECT_EQ(ReadAll(tmp / "logs/companion.log"),
            "2023-12-31T22:30:05Z start 3 in ~/x\n"
            "2023-12-31T22:30:05Z trace: line two line three\n"
            "2023-12-31T22:30:05Z from the log function password=[redacted]\n");
#if !defined(_WIN32)
  // Windows keeps access lists, which the base files tests check.
  EXPECT_EQ(fs::status(tmp / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp / "logs/companion.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Log, KeepsTheLast200Lines) {
  Log log({}, at(Time::Date(2024, 5, 6, 7, 8, 9)));
  for (int i = 0; i < 201; i++) {
    log.Printf("m{}", i);
  }
  for (int n : {0, 200, 500, -1}) {
    auto all = log.Lines(n);
    ASSERT_EQ(all.size(), 200u) << n;
    EXPECT_EQ(all.front(), "2024-05-06T07:08:09Z m1");
    EXPECT_EQ(all.back(), "2024-05-06T07:08:09Z m200");
  }
  EXPECT_THAT(log.Lines(3), ElementsAre("2024-05-06T07:08:09Z m198", "2024-05-06T07:08:09Z m199",
                                        "2024-05-06T07:08:09Z m200"));
}

TEST(Log, RotatesAFileLargerThan512KiB) {
  struct Case {
    size_t size;
    bool rotates;
  } cases[] = {{524289, true}, {524288, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    const fs::path file = tmp / "companion.log";
    const std::string old(c.size, 'o');
    WriteFile(file, old);
    WriteFile(tmp / "companion.log.1", "older");
    Log log(file, at(Time::Date(2024, 1, 2, 3, 4, 5)));
    log.Printf("next");
    const std::string line = "2024-01-02T03:04:05Z next\n";
    if (c.rotates) {
      EXPECT_EQ(ReadAll(file), line);
      EXPECT_EQ(ReadAll(tmp / "companion.log.1"), old);
    } else {
      EXPECT_EQ(ReadAll(file), old + line);
      EXPECT_EQ(ReadAll(tmp / "companion.log.1"), "older");
    }
  }
}

// A clock that stands still until the test moves it on by a second.
struct steppedClock {
  Time now = Time::Date(2024, 1, 2, 3, 4, 5);
  void Tick() { now = now.Add(std::chrono::seconds(1)); }
  Log::Options Options() {
    return {.Now = [this] { return now; }, .Home = "/home/alice"};
  }
};

TEST(Log, FileKeptOpenFollowsRemovalReplacementAndRotation) {
  TempDir tmp;
  const fs::path file = tmp / "logs/companion.log";
  steppedClock clock;
  Log log(file, clock.Options());
  log.Printf("one");
#if !defined(_WIN32)
  // Removed with its folder: the lines since the last look at the path ("one" may have come
  // before or after the removal) went nowhere, and are written again to the new file when the
  // next second looks. (Windows keeps the name of a file open until its last handle closes, so
  // the folder cannot go.)
  fs::remove_all(tmp / "logs");
#endif
  log.Printf("two");
  clock.Tick();
  log.Printf("three");
  const std::string first =
      "2024-01-02T03:04:05Z one\n2024-01-02T03:04:05Z two\n2024-01-02T03:04:06Z three\n";
  EXPECT_EQ(ReadAll(file), first);
  // Moved away and another file put in its place: the moved file keeps what it was given.
  fs::rename(file, tmp / "moved");
  WriteFile(file, "other\n");
  log.Printf("four");
  clock.Tick();
  log.Printf("five");
  EXPECT_EQ(ReadAll(file), "other\n2024-01-02T03:04:07Z five\n");
  EXPECT_EQ(ReadAll(tmp / "moved"), first + "2024-01-02T03:04:06Z four\n");
  // Grown past the limit by someone else: rotated, and the line goes to a fresh file.
  WriteFile(file, std::string(kRotateSize + 1, 'x'));
  clock.Tick();
  log.Printf("six");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:08Z six\n");
  EXPECT_EQ(ReadAll(file.string() + ".1").size(), kRotateSize + 1);
  log.Printf("seven");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:08Z six\n2024-01-02T03:04:08Z seven\n");
}

TEST(Log, RemovalIsNoticedWithinAFrozenSecond) {
  TempDir tmp;
  const fs::path file = tmp / "companion.log";
  Log log(file, at(Time::Date(2024, 1, 2, 3, 4, 5)));
  log.Printf("before");
  fs::remove(file);
  std::string want = "2024-01-02T03:04:05Z before\n";
  for (int i = 0; i < 100; i++) {
    log.Printf("n{}", i);
    want += fmt::format("2024-01-02T03:04:05Z n{}\n", i);
  }
  EXPECT_EQ(ReadAll(file), want);
}

// Two logs on one file stand for two companion processes: one rotates the file while the other
// still holds it; every line of both ends up whole in one of the two files.
TEST(Log, ProcessesSharingTheFileLoseNoLineToRotation) {
  TempDir tmp;
  const fs::path file = tmp / "companion.log";
  steppedClock clock;
  Log a(file, clock.Options());
  Log b(file, clock.Options());
  a.Printf("a0");
  b.Printf("b0");
  clock.Tick();
  a.Printf("a1");
  const std::string filler(kRotateSize, 'x');
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << filler << "\n";
  }
  b.Printf("b1");  // a new second for b: it looks, finds the file large and rotates it
  a.Printf("a2");  // a has looked in this second and still writes to the file now ".1"
  clock.Tick();
  a.Printf("a3");
  EXPECT_EQ(ReadAll(file.string() + ".1"),
            "2024-01-02T03:04:05Z a0\n2024-01-02T03:04:05Z b0\n2024-01-02T03:04:06Z a1\n" + filler +
                "\n2024-01-02T03:04:06Z a2\n");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:06Z b1\n2024-01-02T03:04:07Z a3\n");
}

#if !defined(_WIN32)
// A link in the log's place, there from the start or put there later, is never written through:
// it is replaced by a regular file, and the log says so.
TEST(Log, ALinkAtThePathIsReplacedNotFollowed) {
  TempDir tmp;
  const fs::path file = tmp / "logs/companion.log";
  const fs::path target = WriteFile(tmp / "passwd", "root:x:0:0::/root:/bin/sh\n");
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  steppedClock clock;
  Log log(file, clock.Options());
  log.Printf("one");
  const std::string notice =
      "2024-01-02T03:04:05Z log: " + file.string() +
      " was a link; replaced it with a regular file and did not write through it";
  EXPECT_EQ(ReadAll(target), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:05Z one\n" + notice + "\n");
  EXPECT_EQ(log.Lines(0).back(), notice);

  // The lines of the removed file are written again, as for any removal.
  fs::remove(file);
  fs::create_symlink(target, file);
  clock.Tick();
  log.Printf("two");
  EXPECT_EQ(ReadAll(target), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  std::string again = notice;
  again.replace(17, 2, "06");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:05Z one\n" + notice + "\n2024-01-02T03:04:06Z two\n" +
                               again + "\n");
}
#endif

TEST(Log, FileFailuresOnlyLoseTheFileCopy) {
  TempDir tmp;
  WriteFile(tmp / "blocker", "a file where the folder should be");
  for (const fs::path& file : {tmp / "blocker/logs/companion.log", tmp.path()}) {
    Log log(file, at(Time::Date(2024, 1, 2, 3, 4, 5)));
    log.Printf("kept");
    EXPECT_THAT(log.Lines(0), ElementsAre("2024-01-02T03:04:05Z kept"));
  }
}

TEST(Log, ConcurrentLinesStayWholeAndInOneOrder) {
  TempDir tmp;
  const fs::path file = tmp / "companion.log";
  Log log(file, at(Time::Date(2024, 1, 2, 3, 4, 5)));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;  // all of them fit in memory
  const std::string pad(300, '.');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          log.Printf("t{} i{} {}", t, i, pad);
        }
      });
    }
  }
  auto mem = log.Lines(0);
  ASSERT_EQ(mem.size(), static_cast<size_t>(kThreads * kEach));
  std::string text = ReadAll(file);
  ASSERT_TRUE(text.ends_with("\n"));
  text.pop_back();
  EXPECT_EQ(Split(text, "\n"), mem);

  std::vector<int> next(kThreads, 0);
  for (const auto& l : mem) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "2024-01-02T03:04:05Z t%d i%d", &t, &i), 2) << l;
    ASSERT_TRUE(l.ends_with(" " + pad)) << l;
    EXPECT_EQ(i, next[t]++) << l;
  }
}

}  // namespace
}  // namespace brellox::diagnostics
