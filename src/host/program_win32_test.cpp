// The built brellox-companion.exe as a browser and a person start it on Windows: frames over
// pipes, the one-shot commands, pairing through a dialog stand-in, the registry keys of
// install and uninstall in the test prefix's own registry, and turns with a stand-in claude.exe.
// Every case has a home of its own whose name the ANSI code page cannot spell.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/win32.h"
#include "build_config.h"
#include "pairing/pairing.h"
#include "proc/child.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrigin(build::kAllowedOrigins[0]);

std::string narrow(const fs::path& p) {
  return win32::Narrow(p.wstring());
}

std::string ownVar(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? std::string() : win32::Narrow(std::wstring_view(buf, n));
}

// A home whose name needs more than the ANSI code page, with a folder for stand-in programs
// that comes first in PATH.
struct Home {
  testing::TempDir tmp;
  fs::path dir;
  fs::path bin;

  explicit Home(const fs::path& name = fs::path(L"Zo\u00eb \u6771\u4eac"))
      : dir(tmp.path() / name), bin(dir / "bin") {
    fs::create_directories(bin);
    fs::create_directories(dir / "Temp");
  }
  // The companion's whole environment: the system's folders, the home and nothing of ours.
  std::vector<std::string> Env() const {
    std::string sys = ownVar(L"SystemRoot");
    return {"SystemRoot=" + sys,
            "PATH=" + narrow(bin) + ";" + sys + "\\system32;" + sys,
            "PATHEXT=.COM;.EXE;.BAT;.CMD",
            "USERPROFILE=" + narrow(dir),
            "LOCALAPPDATA=" + narrow(dir / "AppData" / "Local"),
            "APPDATA=" + narrow(dir / "AppData" / "Roaming"),
            "TEMP=" + narrow(dir / "Temp"),
            "TMP=" + narrow(dir / "Temp"),
            "BRELLOX_COMPANION_NO_UPDATE=1"};
  }
  // The stand-in program under the name of the program it stands for.
  void Put(const std::string& name) const {
    fs::copy_file(testing::BesideSelf("brellox_fake_cli.exe"), bin / name,
                  fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> ScratchLeft() const {
    std::vector<std::string> out;
    for (const auto& n : testing::Names(dir / "Temp")) {
      if (n.starts_with("brellox-")) {
        out.push_back(n);
      }
    }
    return out;
  }
};

// The companion as a supervised child: frames to its standard input, frames from its output.
class Companion {
 public:
  Companion(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto c = proc::Start(testing::BesideSelf("brellox-companion.exe"), args, env, "");
    if (!c) {
      ADD_FAILURE() << "start: " << c.error().Text();
      return;
    }
    child_ = *c;
    waiter_ = std::thread([c = child_] { (void)c->Wait(); });
  }
  ~Companion() {
    if (child_) {
      child_->Kill();
      waiter_.join();
    }
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  bool Started() const { return child_ != nullptr; }

  void Send(const json& m) {
    std::string payload = MarshalWire(m);
    auto n = static_cast<uint32_t>(payload.size());
    std::string frame{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                      static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
    (void)child_->Stdin.Write(frame + payload);
  }
  // The next message, or an empty object when none came in time.
  json Read(Duration limit = 30s) {
    auto [deadline, release] = Token().WithTimeout(limit);
    unsigned char hdr[4];
    std::string payload;
    json m = json::object();
    if (readExact(reinterpret_cast<char*>(hdr), 4, deadline)) {
      payload.resize(hdr[0] | hdr[1] << 8 | hdr[2] << 16 | size_t{hdr[3]} << 24);
      if (readExact(payload.data(), payload.size(), deadline)) {
        m = json::parse(payload);
      }
    }
    release();
    return m;
  }
  // Everything on one stream until it closes or the time is up.
  std::string ReadAll(proc::PipeEnd& f, Duration limit = 30s) {
    auto [deadline, release] = Token().WithTimeout(limit);
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = f.Read(deadline, buf);
      if (!n || *n == 0) {
        break;
      }
      all.append(buf, *n);
    }
    release();
    return all;
  }
  std::string Stdout() { return ReadAll(child_->Stdout); }
  std::string Stderr() { return ReadAll(child_->Stderr); }
  void CloseInput() { (void)child_->Stdin.Close(); }
  // The exit code, or -1000 when it has not ended in time.
  int Wait(Duration limit = 30s) {
    if (!child_->Done().WaitFor(limit)) {
      return -1000;
    }
    auto r = child_->Wait();
    if (r) {
      return 0;
    }
    const auto* st = r.error().Find<proc::ExitStatus>();
    return st == nullptr ? -1001 : st->Code;
  }

 private:
  bool readExact(char* p, size_t n, const Token& deadline) {
    size_t got = 0;
    while (got < n) {
      auto r = child_->Stdout.Read(deadline, std::span<char>(p + got, n - got));
      if (!r || *r == 0) {
        return false;
      }
      got += *r;
    }
    return true;
  }

  std::shared_ptr<proc::Child> child_;
  std::thread waiter_;
};

struct Ran {
  int code;
  std::string out, err;
};

Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Companion c(args, env);
  if (!c.Started()) {
    return {-1000, "", ""};
  }
  c.CloseInput();
  Ran r;
  r.out = c.Stdout();
  r.err = c.Stderr();
  r.code = c.Wait(60s);
  return r;
}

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

// A companion paired through the dialog stand-in and authenticated, as the extension does it.
class Paired : public ::testing::Test {
 protected:
  void start() {
    home->Put("powershell.exe");
    port = std::make_unique<Companion>(std::vector<std::string>{kOrigin}, home->Env());
    ASSERT_TRUE(port->Started());
    ASSERT_EQ(hello()["paired"], false);
    json paired = request({{"type", "pair"},
                           {"profileId", profile},
                           {"secret", secret},
                           {"brelloxUser", "ann@example.com"}});
    ASSERT_EQ(paired["result"]["paired"], true) << paired;
    json h = hello();
    std::string mac = *pairing::MAC(secret, h["challenge"].get<std::string>());
    ASSERT_EQ(request({{"type", "auth"}, {"profileId", profile}, {"mac", mac}})["result"]["ok"],
              true);
  }
  json hello() {
    return request({{"type", "hello"},
                    {"protocol", 2},
                    {"extensionVersion", "0.2.0"},
                    {"profileId", profile}})["result"];
  }
  json request(json m, Duration limit = 30s) {
    m["v"] = 2;
    m["id"] = "r" + std::to_string(++n);
    port->Send(m);
    return port->Read(limit);
  }
  void TearDown() override {
    if (port && port->Started()) {
      port->CloseInput();
      EXPECT_EQ(port->Wait(), 0);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "companion.log:\n%s\n",
                   testing::ReadAll(home->dir / ".brellox/logs/companion.log").c_str());
    }
  }

  std::unique_ptr<Home> home = std::make_unique<Home>();
  std::unique_ptr<Companion> port;
  std::string profile = "profile_0123456789ab";
  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
  int n = 0;
};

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
