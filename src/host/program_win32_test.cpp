// The built brellox-companion.exe as a browser and a person start it on Windows: frames over
// pipes, the one-shot commands, pairing through a dialog stand-in, the registry keys of
// install and uninstall in the test prefix's own registry, and turns with a stand-in claude.exe.
// Every case has a home of its own whose name the ANSI code page cannot spell.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/program_win32.h"

namespace brellox {
namespace {

using namespace hosttest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUsage =
    "usage: brellox-companion install | uninstall [--remove-clis] | doctor | version\n"
    "Chrome starts this program itself, with the extension's origin as its first argument.\n";

TEST(WindowsProgram, CommandLine) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "2.0.0\n", ""},
      {{"--version"}, 0, "2.0.0\n", ""},
      {{"-v", "ignored"}, 0, "2.0.0\n", ""},
      {{}, 2, "", kUsage},
      {{"Version"}, 1, "", "brellox-companion: not started by the Brellox extension\n" + kUsage},
      // An origin without its closing slash is not an allowed one.
      {{kOrigin.substr(0, kOrigin.size() - 1)},
       1,
       "",
       "brellox-companion: not started by the Brellox extension\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Ran r = run(c.args, home.Env());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Frames in binary both ways (a CR/LF translation would break the length prefixes), and the
// port closing ends serve mode with code 0.
TEST(WindowsProgram, HelloOverPipes) {
  Home home;
  Companion c({kOrigin, "--parent-window=0"}, home.Env());
  ASSERT_TRUE(c.Started());
  c.Send({{"v", 2},
          {"id", "h\r\n1"},
          {"type", "hello"},
          {"protocol", 2},
          {"extensionVersion", "0.2.0"},
          {"profileId", "profile_0123456789ab"}});
  json h = c.Read();
  EXPECT_EQ(h["id"], "h\r\n1") << h;
  EXPECT_EQ(h["type"], "result");
  EXPECT_EQ(h["result"]["paired"], false);
  EXPECT_EQ(h["result"]["os"], "windows");
  EXPECT_EQ(h["result"]["arch"], "amd64");
  EXPECT_EQ(h["result"]["companionVersion"], "2.0.0");
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
  // The log went under the home, whose name arrived unmangled.
  EXPECT_NE(testing::ReadAll(home.dir / ".brellox/logs/companion.log")
                .find("companion 2.0.0 started (windows/amd64)"),
            std::string::npos);
}

TEST_F(Paired, DialogYesPairsAndTheSecretIsKept) {
  start();
  // The secret sits in its protected file under the home->
  EXPECT_EQ(testing::Names(home->dir / "AppData/Local/Brellox/pairings"),
            std::vector<std::string>{profile});
  // Authenticated: requests beyond the handshake are served.
  json st = request({{"type", "diagnostics"}});
  EXPECT_EQ(st["type"], "result") << st;
}

TEST_F(Paired, DialogNoRefusesThePairing) {
  testing::WriteFile(home->bin / "dialog-answer.txt", "No\r\n");
  home->Put("powershell.exe");
  port = std::make_unique<Companion>(std::vector<std::string>{kOrigin}, home->Env());
  ASSERT_TRUE(port->Started());
  ASSERT_EQ(hello()["paired"], false);
  json r = request({{"type", "pair"},
                    {"profileId", profile},
                    {"secret", secret},
                    {"brelloxUser", "ann@example.com"}});
  EXPECT_EQ(r["type"], "error") << r;
  EXPECT_EQ(r["code"], "pairing_refused") << r;
  EXPECT_FALSE(fs::exists(home->dir / "AppData/Local/Brellox/pairings" / profile));
}

// Turns with a claude.exe stand-in on PATH, signed in and locked down.
class Turn : public Paired {
 protected:
  void SetUp() override {
    home->Put("claude.exe");
    start();
  }
  json turnReq(const std::string& prompt) {
    return {{"type", "turn"},
            {"cli", "claude-code"},
            {"system", "s"},
            {"prompt", prompt},
            {"mcp", {{"url", "https://mcp.brellox.com/mcp"}, {"token", "aaaa.bbbb.cccc"}}}};
  }
};

TEST_F(Turn, EventsInOrderThenTheUsage) {
  json m = request(turnReq("hi"), 120s);
  std::string text;
  int events = 0;
  for (; m["type"] == "event" && events < 100; m = port->Read(60s)) {
    EXPECT_EQ(m["seq"], ++events);
    if (m["event"]["kind"] == "text_delta") {
      text += m["event"]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(m["result"], json::parse(R"({"usage":{"inputTokens":10,"outputTokens":3}})")) << m;
  json r = request({{"type", "run"}, {"cli", "claude-code"}, {"text", "ping"}}, 60s);
  EXPECT_EQ(r["result"], json::parse(R"({"text":"pong"})")) << r;
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

// A cancelled turn ends with "cancelled", and its CLI's process is gone: the job reached it.
TEST_F(Turn, CancelEndsTheTurnAndItsCLI) {
  json t = turnReq("hang");
  t["v"] = 2;
  t["id"] = "t";
  port->Send(t);
  json e = port->Read(120s);
  std::string text = e["event"].value("text", "");
  ASSERT_TRUE(text.starts_with("pid:")) << e;
  DWORD pid = static_cast<DWORD>(std::stoul(text.substr(4)));
  HANDLE cli = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(cli, nullptr);
  port->Send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "t"}});
  EXPECT_EQ(port->Read(), json::parse(R"({"v":2,"type":"error","code":"cancelled",)"
                                      R"("retryable":true,"id":"t"})"));
  EXPECT_EQ(WaitForSingleObject(cli, 20000), WAIT_OBJECT_0);
  CloseHandle(cli);
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

// The registry value of a key under HKCU, or nothing when the key is absent.
std::optional<std::string> regDefault(const std::string& key) {
  std::wstring sub = win32::Widen(key.substr(std::string_view("HKCU\\").size()));
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  LSTATUS st =
      RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size);
  if (st != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return win32::Narrow(std::wstring_view(buf, size / sizeof(wchar_t) - 1));
}

// install writes the manifest and the five keys through "reg" in the prefix's registry, and
// uninstall takes them away again.
TEST(WindowsProgram, InstallAndUninstallTheRegistryKeys) {
  Home home;
  Ran in = run({"install"}, home.Env());
  ASSERT_EQ(in.code, 0) << in.err;
  fs::path companion = home.dir / ".brellox" / "companion";
  fs::path manifest = home.dir / "AppData/Local/Brellox/native-messaging/io.brellox.companion.json";
  manifest.make_preferred();
  const std::vector<std::string> keys = {
      "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\io.brellox.companion",
      "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\io.brellox.companion",
      "HKCU\\Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\io.brellox.companion",
      "HKCU\\Software\\Chromium\\NativeMessagingHosts\\io.brellox.companion",
      "HKCU\\Software\\Vivaldi\\NativeMessagingHosts\\io.brellox.companion"};
  std::vector<std::string> want = {
      "Installed Brellox companion 2.0.0 in " + narrow(companion / "2.0.0"),
      "Registered: " + narrow(manifest)};
  for (const auto& k : keys) {
    want.push_back("Registered: " + k);
  }
  want.push_back(
      "Reload the Brellox Plenvia extension, then pick Claude or ChatGPT in Pallwick's Model "
      "settings.");
  EXPECT_EQ(Split(TrimSpace(in.out), "\n"), want);
  for (const auto& k : keys) {
    EXPECT_EQ(regDefault(k), narrow(manifest)) << k;
  }
  json m = json::parse(testing::ReadAll(manifest));
  fs::path exe = fs::path(win32::Widen(m["path"].get<std::string>()));
  EXPECT_EQ(exe, companion / "current" / "brellox-companion.exe");
  EXPECT_TRUE(fs::is_regular_file(exe));
  EXPECT_EQ(m["allowed_origins"].size(), 3u);

  Ran un = run({"uninstall"}, home.Env());
  ASSERT_EQ(un.code, 0) << un.err;
  // Each thing removed is named, the folders install made among them.
  std::vector<std::string> removed;
  for (const auto& k : keys) {
    removed.push_back("Removed: " + k);
  }
  for (const fs::path& p : {manifest, manifest.parent_path(), manifest.parent_path().parent_path(),
                            companion, companion.parent_path()}) {
    removed.push_back("Removed: " + narrow(p));
  }
  removed.push_back("Removed the Brellox companion.");
  EXPECT_EQ(Split(TrimSpace(un.out), "\n"), removed);
  for (const auto& k : keys) {
    EXPECT_EQ(regDefault(k), std::nullopt) << k;
  }
  EXPECT_FALSE(fs::exists(manifest));
}

}  // namespace
}  // namespace brellox
