#pragma once
// Test support for the black-box tests of brellox-companion.exe: a home of its own for each case,
// the companion started as a browser starts it, and a companion paired and authenticated.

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

namespace brellox::hosttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kOrigin(build::kAllowedOrigins[0]);

inline std::string narrow(const fs::path& p) {
  return win32::Narrow(p.wstring());
}

inline std::string ownVar(const wchar_t* name) {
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
  std::vector<fs::path> path;  // more folders of PATH, after bin

  explicit Home(const fs::path& name = fs::path(L"Zo\u00eb \u6771\u4eac"))
      : dir(tmp.path() / name), bin(dir / "bin") {
    fs::create_directories(bin);
    fs::create_directories(dir / "Temp");
  }
  // The companion's whole environment: the system's folders, the home and nothing of ours.
  std::vector<std::string> Env() const {
    std::string sys = ownVar(L"SystemRoot");
    std::string dirs = narrow(bin);
    for (const auto& p : path) {
      dirs += ";" + narrow(p);
    }
    return {"SystemRoot=" + sys,
            "PATH=" + dirs + ";" + sys + "\\system32;" + sys,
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
  int64_t Pid() const { return child_->Cmd.Pid; }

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

inline Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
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

// A companion paired through the dialog stand-in and authenticated, as the extension does it.
class Paired : public ::testing::Test {
 protected:
  void start() {
    home->Put("powershell.exe");
    std::vector<std::string> env = home->Env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    port = std::make_unique<Companion>(std::vector<std::string>{kOrigin}, env);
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
  std::vector<std::string> extraEnv;  // added to the home's environment
  std::unique_ptr<Companion> port;
  std::string profile = "profile_0123456789ab";
  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
  int n = 0;
};

}  // namespace brellox::hosttest
