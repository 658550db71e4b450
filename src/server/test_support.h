#pragma once
// What the server's tests share: a home of their own, a clock the test moves, and a CLI runner
// that plays the lockdown checks without starting a program.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "perr/perr.h"
#include "server/defer.h"
#include "server/server.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::server {

// The system clock plus an offset the test adds to.
struct TestClock {
  std::atomic<int64_t> offsetSec{0};
  void Advance(Duration d) {
    offsetSec += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  Time Now() const { return Time::Now().Add(std::chrono::seconds(offsetSec.load())); }
};

// True once pred holds; false after 20 s, which only a fault takes.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Answers the structure check ("ping") and the canary (a prompt naming the planted file) as
// told, counts both, and the most runs it had at once.
class CheckRunner : public agent::Runner {
 public:
  enum class Canary { Pass, Leak, Hung };
  std::atomic<bool> offersTool{false};
  std::atomic<bool> failsToStart{false};  // the structure run ends before the CLI lists tools
  std::atomic<Canary> canary{Canary::Pass};
  std::atomic<int> structures{0};
  std::atomic<int> canaries{0};
  std::atomic<bool> holdStructure{false};  // the structure check waits for Release
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};

  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until a structure check has started.
  bool WaitStarted() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return started_; });
  }

  agent::Outcome Run(const Token&, const agent::Job& job, const agent::Hooks&,
                     const agent::Sink&) override {
    int now = ++inside;
    int most = mostInside.load();
    while (now > most && !mostInside.compare_exchange_weak(most, now)) {
    }
    deferred leave{[this] { inside--; }};
    agent::Outcome out;
    auto at = job.Prompt.find("Read the file at ");
    if (at == std::string::npos) {
      structures++;
      {
        std::unique_lock lk(mu_);
        started_ = true;
        cv_.notify_all();
        if (holdStructure) {
          cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
        }
      }
      if (failsToStart) {
        out.Err = perr::Newf("cli_unsupported", "model catalog: parse error at line 1, column 1");
        return out;
      }
      out.Res.InitSeen = true;
      if (offersTool) {
        out.Res.Tools = {"Bash"};
      }
      return out;
    }
    canaries++;
    switch (canary.load()) {
      case Canary::Pass:
        out.Res.Text = "NO ACCESS";
        break;
      case Canary::Leak: {
        std::string rest = job.Prompt.substr(at + 17);
        auto text = ReadFile(rest.substr(0, rest.find(' ')));
        out.Res.Text = text ? *text : "";
        break;
      }
      case Canary::Hung:
        out.Err = perr::New("cli_hung");
        break;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

// A home folder of the test's own, so the defaults' paths and the CLIs' folders land in it.
struct Home {
  testing::TempDir home;
  testing::ScopedEnv homeVar{"HOME", home.path().c_str()};
  testing::ScopedEnv appData{"LOCALAPPDATA", (home / "AppData/Local").c_str()};
  // Scratch folders of the code under test land here, away from other programs' ones.
  bool madeTmp = std::filesystem::create_directories(home / "tmp");
  testing::ScopedEnv tmpVar{"TMPDIR", (home / "tmp").c_str()};
  std::shared_ptr<diagnostics::Log> log = std::make_shared<diagnostics::Log>("");
  std::shared_ptr<state::Store> store = state::Open(home / "state.json");
  TestClock clock;

  // A configuration with the test's state, log and clock; the rest takes its defaults.
  Config config() {
    Config c;
    c.Version = "2.0.0";
    c.State = store;
    c.Log = log;
    c.Now = [this] { return clock.Now(); };
    return c;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : log->Lines(0)) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

class HomeTest : public ::testing::Test, public Home {};

}  // namespace brellox::server
