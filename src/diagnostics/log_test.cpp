#include "diagnostics/log.h"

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
  EXPECT_EQ(fs::status(tmp / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp / "logs/companion.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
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

TEST(Log, FileKeptOpenFollowsRemovalReplacementAndRotation) {
  TempDir tmp;
  const fs::path file = tmp / "logs/companion.log";
  Log log(file, at(Time::Date(2024, 1, 2, 3, 4, 5)));
  log.Printf("one");
  fs::remove(file);  // removed underneath: the next line makes it anew
  log.Printf("two");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:05Z two\n");
  fs::rename(file, tmp / "moved");  // replaced by another file of the same name
  WriteFile(file, "other\n");
  log.Printf("three");
  EXPECT_EQ(ReadAll(file), "other\n2024-01-02T03:04:05Z three\n");
  EXPECT_EQ(ReadAll(tmp / "moved"), "2024-01-02T03:04:05Z two\n");
  // Grown past the limit by someone else: rotated, and the line goes to a fresh file.
  WriteFile(file, std::string(kRotateSize + 1, 'x'));
  log.Printf("four");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:05Z four\n");
  EXPECT_EQ(ReadAll(file.string() + ".1").size(), kRotateSize + 1);
  log.Printf("five");
  EXPECT_EQ(ReadAll(file), "2024-01-02T03:04:05Z four\n2024-01-02T03:04:05Z five\n");
}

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
