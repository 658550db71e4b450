#include "install/installer.h"

#include <atomic>
#include <thread>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "clis/clis.h"
#include "install/release.h"
#include "install/release_server.h"
#include "install/test_archives.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "testing/temp_dir.h"

namespace brellox::install {
namespace {

using namespace std::chrono_literals;
using ::brellox::testing::ReadAll;
using ::brellox::testing::TempDir;
using ::brellox::testing::WriteFile;
using testing::ReleaseServer;
using testing::WriteArchive;

const char* const kClaudeVersion = "2.1.310";
const char* const kCodexVersion = "0.164.0";
const char* const kAsset = "codex-package-x86_64-unknown-linux-musl.tar.gz";

std::string script(std::string_view out, int code = 0) {
  return fmt::format("#!/bin/sh\necho '{}'\nexit {}\n", out, code);
}

// A home folder of the test's own, and an installer aimed at a loopback release host.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) {
      oldHome = h;
    }
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", home.path().c_str(), 1);
    store = state::Open(paths::StatePath());
    in = New(nullptr, store);
    in.Src = server.Src();
    in.GOOS = "linux";
    in.GOARCH = "amd64";
    in.RetryWait = 10ms;
    in.Progress = [this](const events::Event& e) {
      std::lock_guard lock(mu);
      progress.push_back(e);
    };
  }

  void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

  std::vector<events::Event> events() {
    std::lock_guard lock(mu);
    return progress;
  }

  // Names in the CLI's managed folder that begin with ".".
  std::vector<std::string> hidden(std::string_view cli) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::CliRoot(cli), ec)) {
      if (e.path().filename().string().front() == '.') {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  std::string oldHome;
  TempDir home;
  ReleaseServer server;
  std::shared_ptr<state::Store> store;
  Installer in;
  std::mutex mu;
  std::vector<events::Event> progress;
};

perr::Error coded(const Error& e) {
  return perr::As(e);
}

TEST(InstallRelease, ClaudeManifestEntries) {
  std::string sum(64, 'c');
  auto manifest = [&](std::string version, std::string entry) {
    return fmt::format(R"({{"version":"{}","platforms":{{"linux-x64":{}}},"extra":[1]}})", version,
                       entry);
  };
  auto entry = [&](std::string binary, std::string checksum) {
    return fmt::format(R"({{"binary":"{}","checksum":"{}","size":12,"other":true}})", binary,
                       checksum);
  };
  struct Case {
    std::string what;
    std::string doc;
    bool usable;
  };
  std::vector<Case> cases = {
      {"usable", manifest("2.1.310", entry("claude", sum)), true},
      {"upper-case checksum", manifest("2.1.310", entry("claude", std::string(64, 'C'))), true},
      {"another version", manifest("2.1.309", entry("claude", sum)), false},
      {"63-character checksum", manifest("2.1.310", entry("claude", std::string(63, 'c'))), false},
      {"empty binary", manifest("2.1.310", entry("", sum)), false},
      {"binary with a folder", manifest("2.1.310", entry("bin/claude", sum)), false},
      {"binary with a backslash", manifest("2.1.310", entry("..\\\\claude", sum)), false},
      {"binary ..", manifest("2.1.310", entry("..", sum)), false},
      {"no entry for the key", R"({"version":"2.1.310","platforms":{"darwin-x64":{}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseClaudeManifest(c.doc);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    auto e = usableEntry(*m, "2.1.310", "linux-x64");
    ASSERT_EQ(e.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(e->binary, "claude");
      EXPECT_EQ(e->size, 12);
    }
  }
  for (const char* bad :
       {"", "[1]", R"({"version":5})", R"({"platforms":[]})",
        R"({"platforms":{"k":{"size":"12"}}})", R"({"platforms":{"k":{"size":1.5}}})"}) {
    EXPECT_FALSE(parseClaudeManifest(bad).has_value()) << bad;
  }
}

TEST(InstallRelease, CodexDigests) {
  std::string a(64, 'A');
  std::string b(64, 'b');
  std::string sums = fmt::format(
      "{a}  {asset}\n"
      "{b} *{asset}\r\n"
      "{b}  other.tar.gz\n"
      "{b} {asset} extra\n"
      "{short}  {asset}\n"
      "\n",
      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("asset", kAsset),
      fmt::arg("short", std::string(63, 'b')));
  EXPECT_EQ(sumsDigests(sums, kAsset), (std::vector<std::string>{std::string(64, 'a'), b}));

  std::string meta = fmt::format(
      R"({{"assets":[{{"name":"{asset}","digest":"sha256:{a}"}},
                    {{"name":"{asset}","digest":"sha512:{b}"}},
                    {{"name":"{asset}","digest":"sha256:{b}0"}},
                    {{"name":"other","digest":"sha256:{b}"}},
                    {{"name":"{asset}"}}]}})",
      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("asset", kAsset));
  auto got = metadataDigests(meta, kAsset);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{std::string(64, 'a')}));
  EXPECT_FALSE(metadataDigests(R"({"assets":{}})", kAsset).has_value());
  EXPECT_FALSE(metadataDigests("<html>", kAsset).has_value());
}

TEST(InstallRelease, PlatformTables) {
  EXPECT_EQ(claudePlatform("windows", "amd64"), "win32-x64");
  EXPECT_EQ(claudePlatform("darwin", "arm64"), "darwin-arm64");
  EXPECT_EQ(claudePlatform("linux", "amd64"), "linux-x64");
  EXPECT_EQ(claudePlatform("linux", "386"), std::nullopt);
  EXPECT_EQ(claudePlatform("freebsd", "amd64"), std::nullopt);
  EXPECT_EQ(codexTarget("windows", "arm64"), "aarch64-pc-windows-msvc");
  EXPECT_EQ(codexTarget("linux", "amd64"), "x86_64-unknown-linux-musl");
  EXPECT_EQ(codexTarget("linux", "386"), std::nullopt);
}

TEST(InstallHelpers, PctRedactRandHex) {
  EXPECT_EQ(pct(5, 0), std::nullopt);
  EXPECT_EQ(pct(5, -1), std::nullopt);
  EXPECT_EQ(pct(0, 10), 0);
  EXPECT_EQ(pct(999, 1000), 99);
  EXPECT_EQ(pct(20, 10), 100);
  EXPECT_EQ(pct(INT64_MAX, INT64_MAX), 100);
  EXPECT_EQ(redactURL("https://h/p?token=secret&x=1"), "https://h/p");
  EXPECT_EQ(redactURL("https://h/p"), "https://h/p");
  auto h = randHex(6);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 12u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DefaultSources().GitHubAPI, "https://api.github.com/repos/openai/codex/releases/tags");
  EXPECT_EQ(DefaultSources("mirror.test").ClaudeBase, "https://mirror.test/claude-code-releases");
}

TEST(InstallSignature, OnlyOnDarwinAndAgainstTheTeam) {
  std::vector<std::string> ran;
  int verifyCode = 0;
  std::string details;
  Installer in = New(nullptr, nullptr);
  in.Exec = [&](const Token&, const execx::Input& i) -> Result<execx::Output> {
    ran.push_back(i.Name + " " + i.Args[0]);
    if (i.Args[0] == "--verify") {
      return execx::Output{.ExitCode = verifyCode};
    }
    return execx::Output{.Stderr = details, .ExitCode = 0};
  };
  Token t;
  for (const char* os : {"windows", "linux"}) {
    in.GOOS = os;
    EXPECT_TRUE(in.verifySignature(t, "codex", "/x/codex"));
  }
  EXPECT_TRUE(ran.empty());

  in.GOOS = "darwin";
  details = "Executable=/x/codex\nTeamIdentifier=2DC432GLL2\n";
  EXPECT_TRUE(in.verifySignature(t, "codex", "/x/codex"));
  EXPECT_EQ(ran, (std::vector<std::string>{"/usr/bin/codesign --verify", "/usr/bin/codesign -dv"}));
  auto r = in.verifySignature(t, "claude-code", "/x/claude");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "code signature is from another developer");
  verifyCode = 1;
  r = in.verifySignature(t, "codex", "/x/codex");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "code signature is not valid");
  in.Teams.erase("codex");
  EXPECT_TRUE(in.verifySignature(t, "codex", "/x/codex"));
}

TEST_F(InstallTest, FinishChecksTheVersionAndReplacesTheFolder) {
  struct Case {
    std::string out;
    int code;
    std::string err;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"codex-cli 0.164.0", 0, ""},
      {"codex-cli 0.163.1", 0,
       R"(cli_unsupported: downloaded version is "0.163.1", expected 0.164.0)"},
      {"codex-cli 0.164.0", 3, "install_failed: the downloaded program does not run"},
  };
  fs::path dest = paths::CliDir("codex", kCodexVersion);
  WriteFile(dest / "bin" / "codex", "old copy");
  WriteFile(dest / "old-only", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto stage = in.newStage("codex");
    ASSERT_TRUE(stage.has_value()) << stage.error().Text();
    EXPECT_EQ(fs::status(*stage).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(HasPrefix(stage->filename().string(), ".tmp-"));
    fs::path prog = WriteFile(*stage / "bin" / "codex", script(c.out, c.code));
    fs::permissions(prog, static_cast<fs::perms>(0755));
    auto found = in.finish(Token(), "codex", kCodexVersion, *stage, prog);
    if (!c.err.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(coded(found.error()).Text(), c.err);
      (void)RemoveAll(*stage);
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, (clis::Found{.CLI = "codex",
                                   .Path = (dest / "bin" / "codex").string(),
                                   .Version = kCodexVersion,
                                   .Source = "managed"}));
  }
  // The last case failed: the installed copy of the first stays, the old folder is gone.
  EXPECT_EQ(ReadAll(dest / "bin" / "codex"), script("codex-cli 0.164.0"));
  EXPECT_FALSE(fs::exists(dest / "old-only"));
  EXPECT_TRUE(hidden("codex").empty());
  state::Selected sel = store->Get().Selected["codex"];
  EXPECT_EQ(sel.Path, (dest / "bin" / "codex").string());
  EXPECT_EQ(sel.Source, "managed");
  auto stages = events();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages[0], events::Progress("check", "Checking the install"));
}

TEST_F(InstallTest, DownloadRetriesServerErrorsAfterTwoAndFourSeconds) {
  // The real lengths, asked of a wait that returns at once: what the test sees is the order of
  // attempts and waits and each wait's length.
  in.RetryWait = 2s;
  std::vector<std::string> steps;
  std::mutex stepsMu;
  auto note = [&](std::string s) {
    std::lock_guard lock(stepsMu);
    steps.push_back(std::move(s));
    return steps.size();
  };
  in.WaitBeforeRetry = [&](const Token& t, Duration d) {
    note(fmt::format("wait {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    return t.Fired();
  };
  int attempts = 0;
  server.Set("/f", [&](const httpd::Request&, httpd::ResponseWriter& w) {
    // The client is blocked on this answer, so the note lands before the next step.
    int n = ++attempts;
    note("attempt");
    // Nothing of the test's is touched once the answer is out: the test may have ended.
    (void)w.Send(n < 3 ? 503 : 200, n < 3 ? "busy" : "payload");
  });
  auto digest = in.download(Token(), server.URL() + "/f?sig=1", home / "f", 0);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(*digest, testing::HexSha256("payload"));
  EXPECT_EQ(ReadAll(home / "f"), "payload");
  EXPECT_EQ(fs::status(home / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::lock_guard lock(stepsMu);
  EXPECT_EQ(steps, (std::vector<std::string>{"attempt", "wait 2000ms", "attempt", "wait 4000ms",
                                             "attempt"}));
}

TEST_F(InstallTest, DownloadErrorsAndProgress) {
  // 404 at once, the URL shown without its query.
  server.Serve("/missing", "no", 404);
  auto r = in.download(Token(), server.URL() + "/missing?token=secret", home / "f", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), fmt::format("GET {}/missing: 404 Not Found", server.URL()));
  EXPECT_EQ(server.Hits("/missing"), 1);

  // Three 500s: the last error.
  server.Serve("/broken", "no", 500);
  r = in.download(Token(), server.URL() + "/broken", home / "f", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            fmt::format("GET {}/broken: 500 Internal Server Error", server.URL()));
  EXPECT_EQ(server.Hits("/broken"), 3);

  // A URL the client will not fetch is not tried again.
  bool waited = false;
  in.WaitBeforeRetry = [&](const Token& t, Duration) {
    waited = true;
    return t.Fired();
  };
  r = in.download(Token(), "http://192.0.2.1/f", home / "f", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "GET http://192.0.2.1/f: plain http is allowed only to loopback");
  EXPECT_FALSE(waited);
  in.WaitBeforeRetry = nullptr;

  // A body over MaxDownload without a declared length stops in the middle, without a retry.
  server.Set("/stream", [](const httpd::Request&, httpd::ResponseWriter& w) {
    for (int i = 0; i < 4; ++i) {
      if (!w.Write(std::string(1000, 'x'))) {
        return;
      }
    }
  });
  in.MaxDownload = 2500;
  r = in.download(Token(), server.URL() + "/stream", home / "f", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "download is over the limit");
  EXPECT_EQ(server.Hits("/stream"), 1);

  // Without a declared or expected length no event has a percent but the last, which is 100.
  in.MaxDownload = 0;
  {
    std::lock_guard lock(mu);
    progress.clear();
  }
  r = in.download(Token(), server.URL() + "/stream", home / "f", 0);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, testing::HexSha256(std::string(4000, 'x')));
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), events::Progress("download", "", 100));
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_FALSE(ev[i].contains("percent"));
  }

  // An empty body: the last event has no percent.
  server.Serve("/empty", "");
  r = in.download(Token(), server.URL() + "/empty", home / "f", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(events().back(), events::Progress("download", ""));
}

// A server that sends a quarter and then stalls: the wait is announced while no data comes,
// the retry after the idle cut is announced with its reason and attempt, and the percent goes
// back only after that announcement.
TEST_F(InstallTest, AStalledDownloadSaysSoAndAnnouncesItsRetry) {
  in.StallNotice = 20ms;
  in.IdleTimeout = 400ms;
  std::atomic<int> hits{0};
  server.Set("/stall", [&](const httpd::Request&, httpd::ResponseWriter& w) {
    if (hits++ == 0) {
      (void)w.Write(std::string(1000, 'x'));
      std::this_thread::sleep_for(1s);  // past the idle limit: the client cuts it
      return;
    }
    (void)w.Write(std::string(4000, 'x'));
  });
  auto r = in.download(Token(), server.URL() + "/stall", home / "f", 4000);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(hits.load(), 2);

  auto ev = events();
  size_t waiting = 0, retry = ev.size();
  int64_t lastPct = -1;
  for (size_t i = 0; i < ev.size(); ++i) {
    std::string msg = ev[i].value("message", "");
    if (msg == "Waiting for the download server") {
      waiting++;
      EXPECT_LT(i, retry) << "only the stalled attempt waits";
    }
    if (msg.find("trying again (attempt 2 of 3)") != std::string::npos) {
      EXPECT_TRUE(msg.starts_with("The download failed (")) << msg;
      retry = i;
      lastPct = -1;  // announced: the percent may start again
      continue;
    }
    if (ev[i].contains("percent")) {
      int64_t p = ev[i]["percent"];
      EXPECT_GE(p, lastPct) << "event " << i << ": " << ev[i].dump();
      lastPct = p;
    }
  }
  EXPECT_GE(waiting, 1u);
  ASSERT_LT(retry, ev.size()) << "the retry was announced";
  EXPECT_EQ(ev.back(), events::Progress("download", "", 100));
}

TEST_F(InstallTest, GetHoldsASmallWholeAnswer) {
  server.Serve("/doc", "0123456789");
  server.Serve("/gone", "0123456789", 410);
  auto r = in.get(Token(), server.URL() + "/doc?x=1", 10);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "0123456789");
  r = in.get(Token(), server.URL() + "/doc?x=1", 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), fmt::format("GET {}/doc: too large", server.URL()));
  r = in.get(Token(), server.URL() + "/gone?x=1", 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), fmt::format("GET {}/gone: 410 Gone", server.URL()));
}

// The failures of a managed install, each against the release host, with a copy of the same
// version installed before: it must stay as it was, and no staging folder may be left.
TEST_F(InstallTest, ManagedClaudeFailures) {
  auto program = std::make_shared<const std::string>(script("2.1.310 (Claude Code)"));
  const std::string n = std::to_string(program->size());
  testing::RawOrigin overLimit("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nabc");
  testing::RawOrigin longer("HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(program->size() - 5) + "\r\n\r\n" + *program);
  testing::RawOrigin shorter("HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n" +
                             program->substr(0, program->size() / 2));
  std::string half = std::to_string(program->size() / 2);

  struct Case {
    std::string what;
    std::function<void(ReleaseServer&, const std::string& path, CancelFunc cancel)> setup;
    std::string code;
    std::string detail;  // the start of it
    int hits;            // requests for the program
  };
  std::vector<Case> cases = {
      {"checksum mismatch",
       [](ReleaseServer& s, const std::string& p, CancelFunc) { s.Serve(p, "other bytes"); },
       "checksum_mismatch", "got " + testing::HexSha256("other bytes"), 1},
      {"manifest of another version",
       [&](ReleaseServer& s, const std::string&, CancelFunc) {
         s.Serve("/claude-code-releases/2.1.310/manifest.json",
                 fmt::format(R"({{"version":"2.1.309","platforms":{{"linux-x64":{{)"
                             R"("binary":"claude","checksum":"{}","size":{}}}}}}})",
                             testing::HexSha256(*program), program->size()));
       },
       "install_failed", "the release manifest has no usable entry for 2.1.310 linux-x64", 0},
      {"404", [](ReleaseServer& s, const std::string& p, CancelFunc) { s.Serve(p, "", 404); },
       "install_failed", "download: GET ", 1},
      {"declared length over the limit",
       [&](ReleaseServer& s, const std::string& p, CancelFunc) {
         s.Set(p, testing::RedirectTo(overLimit.URL() + "/claude"));
       },
       "install_failed", "download: download of 2147483648 bytes is over the limit", 1},
      {"body longer than declared",
       [&](ReleaseServer& s, const std::string& p, CancelFunc) {
         s.Set(p, testing::RedirectTo(longer.URL() + "/claude"));
       },
       "checksum_mismatch", "got ", 1},
      // Every hop is held to the rules of the first: plain http only from loopback to loopback.
      {"redirect to plain http elsewhere",
       [](ReleaseServer& s, const std::string& p, CancelFunc) {
         s.Set(p, testing::RedirectTo("http://192.0.2.1/claude"));
       },
       "install_failed", "download: GET ", 1},
      {"short body, three times",
       [&](ReleaseServer& s, const std::string& p, CancelFunc) {
         s.Set(p, testing::RedirectTo(shorter.URL() + "/claude"));
       },
       "install_failed", "download: download ended early (" + half + " of " + n + " bytes)", 3},
      {"headers, then silence",
       [](ReleaseServer& s, const std::string& p, CancelFunc) {
         s.Set(p, [](const httpd::Request&, httpd::ResponseWriter& w) {
           if (w.Write("#!/bin/sh\n")) {
             w.Gone().Wait();
           }
         });
       },
       "install_failed", "download: GET ", 3},
      {"cancelled during the transfer",
       [](ReleaseServer& s, const std::string& p, CancelFunc cancel) {
         s.Set(p, [cancel](const httpd::Request&, httpd::ResponseWriter& w) {
           if (w.Write("#!/bin/sh\n")) {
             cancel();
             w.Gone().Wait();
           }
         });
       },
       "install_failed", "download: GET ", 1},
      {"cancelled while waiting to retry",
       [](ReleaseServer& s, const std::string& p, CancelFunc cancel) {
         s.Set(p, [cancel](const httpd::Request&, httpd::ResponseWriter& w) {
           (void)w.Send(503, "");
           // Well inside the wait before the second attempt.
           AfterFunc(200ms, cancel).Detach();
         });
       },
       "install_failed", "download: context canceled", 1},
  };

  fs::path dest = paths::CliDir("claude-code", kClaudeVersion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseServer s;
    in.Src = s.Src();
    in.IdleTimeout = 300ms;
    in.RetryWait = c.what == "cancelled while waiting to retry" ? 30s : 10ms;
    std::string path = s.PublishClaude(kClaudeVersion, "linux-x64", program);
    WriteFile(dest / "claude", "previous copy");
    ASSERT_TRUE(store->Update([&](state::State& st) {
      st.Selected["claude-code"] = {.Path = (dest / "claude").string(), .Source = "existing"};
    }));
    auto [tok, cancel] = Token().WithCancel();
    c.setup(s, path, cancel);

    auto r = in.Managed(tok, "claude-code");
    cancel();
    ASSERT_FALSE(r.has_value());
    perr::Error e = coded(r.error());
    EXPECT_EQ(e.Code, c.code);
    EXPECT_TRUE(HasPrefix(e.Detail, c.detail)) << e.Detail;
    EXPECT_EQ(s.Hits(path), c.hits);
    EXPECT_EQ(ReadAll(dest / "claude"), "previous copy");
    EXPECT_EQ(store->Get().Selected["claude-code"].Source, "existing");
    EXPECT_TRUE(hidden("claude-code").empty());
    if (c.what == "redirect to plain http elsewhere") {
      EXPECT_TRUE(e.Detail.ends_with("redirect to http://192.0.2.1/claude refused")) << e.Detail;
    }
    if (c.what == "headers, then silence") {
      EXPECT_NE(e.Detail.find("no data for"), std::string::npos) << e.Detail;
    }
    if (HasPrefix(c.what, "cancelled during")) {
      EXPECT_NE(e.Detail.find("context canceled"), std::string::npos) << e.Detail;
    }
  }
}

TEST_F(InstallTest, ManagedCodexFailures) {
  TempDir t;
  WriteArchive(t / "good.tar.gz",
               {{.name = "bin/codex", .body = script("codex-cli 0.164.0"), .mode = 0755}});
  WriteArchive(t / "empty.tar.gz", {{.name = "codex", .body = "x"}});
  WriteArchive(t / "evil.tar.gz", {{.name = "../codex", .body = "x"}});
  auto good = testing::ReadShared(t / "good.tar.gz");
  const std::string tag = "/openai/codex/releases/download/rust-v0.164.0/";
  const std::string meta = "/repos/openai/codex/releases/tags/rust-v0.164.0";

  struct Case {
    std::string what;
    std::function<void(ReleaseServer&)> setup;
    std::string err;
    int hits;  // requests for the package
  };
  std::vector<Case> cases = {
      {"metadata disagrees with the checksum file",
       [&](ReleaseServer& s) {
         s.Serve(meta, fmt::format(R"({{"assets":[{{"name":"{}","digest":"sha256:{}"}}]}})", kAsset,
                                   std::string(64, 'e')));
       },
       "checksum_mismatch: got " + testing::HexSha256(*good), 1},
      {"no checksum anywhere",
       [&](ReleaseServer& s) {
         s.Serve(tag + "codex-package_SHA256SUMS", "", 404);
         s.Serve(meta, "{}");
       },
       std::string("install_failed: the release publishes no checksum for ") + kAsset, 0},
      {"no program in the package",
       [&](ReleaseServer& s) {
         s.PublishCodex(kCodexVersion, "x86_64-unknown-linux-musl",
                        testing::ReadShared(t / "empty.tar.gz"));
       },
       "install_failed: the package has no bin/codex", 1},
      {"a package that leaves its folder",
       [&](ReleaseServer& s) {
         s.PublishCodex(kCodexVersion, "x86_64-unknown-linux-musl",
                        testing::ReadShared(t / "evil.tar.gz"));
       },
       R"(install_failed: unpack: entry "../codex" leaves the folder)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseServer s;
    in.Src = s.Src();
    std::string path = s.PublishCodex(kCodexVersion, "x86_64-unknown-linux-musl", good);
    c.setup(s);
    auto r = in.Managed(Token(), "codex");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(coded(r.error()).Text(), c.err);
    EXPECT_EQ(s.Hits(path), c.hits);
    EXPECT_TRUE(hidden("codex").empty());
    EXPECT_FALSE(fs::exists(paths::CliDir("codex", kCodexVersion)));
    EXPECT_FALSE(fs::exists(paths::CliRoot("codex").parent_path() / "codex" / "codex"));
  }
}

TEST_F(InstallTest, UnknownCLIAndPlatform) {
  auto r = in.Managed(Token(), "gemini");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(coded(r.error()).Text(), "bad_request: unknown cli");
  in.GOARCH = "386";
  r = in.managedClaude(Token(), kClaudeVersion);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(coded(r.error()).Text(), "install_failed: no Claude Code build for linux/386");
  r = in.managedCodex(Token(), kCodexVersion);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(coded(r.error()).Text(), "install_failed: no Codex build for linux/386");
  EXPECT_EQ(server.Hits("/claude-code-releases/2.1.310/manifest.json"), 0);
}

// The pinned CLIs themselves, served in the vendors' shapes, land in the managed layout, report
// their versions and become the selected copies.
TEST_F(InstallTest, ManagedInstallsOfTheRealCLIs) {
  ASSERT_TRUE(fs::exists(testing::RealClaude())) << "run scripts/install-test-clis";
  server.PublishClaude(kClaudeVersion, "linux-x64", testing::ReadShared(testing::RealClaude()));
  fs::path package = testing::PackedFolder(testing::RealCodexVendor(), BRELLOX_INSTALL_TEST_CACHE,
                                           std::string("0.164.0-") + kAsset);
  server.PublishCodex(kCodexVersion, "x86_64-unknown-linux-musl", testing::ReadShared(package));

  struct Case {
    std::string cli;
    std::string version;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"claude-code",
       kClaudeVersion,
       {"download: Looking up Claude Code 2.1.310", "download: Downloading Claude Code 2.1.310",
        "verify: Checking the download against Anthropic's published checksum",
        "check: Checking the install"}},
      {"codex",
       kCodexVersion,
       {"download: Looking up Codex 0.164.0", "download: Downloading Codex 0.164.0",
        "verify: Checking the download against OpenAI's published checksum", "unpack: Unpacking",
        "check: Checking the install"}},
  };
  clis::Finder finder;
  finder.State = store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cli);
    {
      std::lock_guard lock(mu);
      progress.clear();
    }
    auto found = in.Managed(Token(), c.cli);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    std::string bin = clis::ManagedBinary(c.cli, c.version).string();
    EXPECT_EQ(*found,
              (clis::Found{.CLI = c.cli, .Path = bin, .Version = c.version, .Source = "managed"}));
    EXPECT_EQ(store->Get().Selected[c.cli].Path, bin);
    EXPECT_EQ(finder.Find(Token(), c.cli), *found);
    EXPECT_TRUE(hidden(c.cli).empty());

    std::vector<std::string> steps;
    bool sawDownload100 = false;
    for (const auto& e : events()) {
      if (e.contains("message")) {
        steps.push_back(
            fmt::format("{}: {}", e["stage"].get<std::string>(), e["message"].get<std::string>()));
      } else if (e.value("percent", -1) == 100) {
        sawDownload100 = true;
      }
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_TRUE(sawDownload100);
  }
  EXPECT_TRUE(
      fs::is_regular_file(paths::CliDir("codex", kCodexVersion) / "bin" / "codex-code-mode-host"));
}

}  // namespace
}  // namespace brellox::install
