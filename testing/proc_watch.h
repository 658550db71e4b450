#pragma once
// Test support (Linux): while alive, keeps the command line and environment of every process
// whose environment holds a mark, read from /proc as any other local user could read them.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"

namespace brellox::testing {

class ProcWatch {
 public:
  struct Seen {
    std::string cmdline;  // arguments separated by NUL
    std::string environ;  // entries separated by NUL
  };

  explicit ProcWatch(std::string mark) : mark_(std::move(mark)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~ProcWatch() { Stop(); }
  ProcWatch(const ProcWatch&) = delete;
  ProcWatch& operator=(const ProcWatch&) = delete;

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // By pid.
  std::map<std::string, Seen> Processes() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void scan() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      // A process may end while it is read: nothing is kept of it then.
      auto env = ReadFile(e.path() / "environ");
      if (!env || env->find(mark_) == std::string::npos) {
        continue;
      }
      auto cmd = ReadFile(e.path() / "cmdline");
      std::lock_guard lk(mu_);
      Seen& s = seen_[pid];
      s.environ = *env;
      if (cmd) {
        s.cmdline = *cmd;
      }
    }
  }

  const std::string mark_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
  std::thread thread_;
};

}  // namespace brellox::testing
