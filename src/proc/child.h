#pragma once
// A CLI started as a supervised child: piped standard streams, one shared wait, and a stop that
// escalates from interrupt to terminate to kill over the child's whole process tree.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"
#include "proc/pipe.h"

namespace brellox::proc {

// The started process.
struct Process {
  int64_t Pid = 0;
};

// Carried by the error of Wait when the child did not exit with status 0. Code is the exit
// status, or -1 when a signal ended the child; Signal is that signal, or 0.
struct ExitStatus : ErrorPayload {
  int Code = -1;
  int Signal = 0;
};

// Stop levels.
inline constexpr int kInterrupt = 0;
inline constexpr int kTerminate = 1;
inline constexpr int kKill = 2;

class Child;

// The release action of StopOnCancel. Release (or destruction) ends the watch; once it has
// run, a cancelled token no longer stops the child. When the token's callback is starting a stop
// on another thread at that moment, Release waits for that start (not for the stop's levels,
// which run on the timer thread).
class CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(CancelWatch&&) noexcept = default;
  CancelWatch& operator=(CancelWatch&&) noexcept = default;
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() = default;

  void Release();

 private:
  friend class Child;
  Registration onCancel_;
};

class Child : public std::enable_shared_from_this<Child> {
 public:
  struct Os;  // the platform's part: process handle, process group or job
  struct OsDelete {
    void operator()(Os* os) const;
  };
  using OsPtr = std::unique_ptr<Os, OsDelete>;

  Child(OsPtr os, int64_t pid, NativeHandle in, NativeHandle out, NativeHandle err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Process Cmd;
  PipeEnd Stdin;
  PipeEnd Stdout;
  PipeEnd Stderr;

  // Blocks until the child has exited and whatever it left running has been ended; returns the
  // exit result ("exit status 3", "signal: killed", with an ExitStatus). Any number of tasks may
  // wait: one of them performs the wait and all get its result.
  [[nodiscard]] Result<void> Wait();
  // Fires once Wait has finished; it never fires for a child nobody waits for.
  [[nodiscard]] Token Done() const { return done_; }
  [[nodiscard]] bool Exited() const { return done_.Fired(); }

  void Interrupt() { signalGroup(kInterrupt); }
  void Terminate() { signalGroup(kTerminate); }
  void Kill() { signalGroup(kKill); }

  // Runs interrupt (or Interrupt when empty), terminates after grace, kills at hardLimit, and
  // returns once Done fires or 2 s after the kill. Both durations count from the call. It does
  // not wait for the process itself: a task must be inside Wait for Done to fire. Called from
  // a timer callback it cannot block the timer thread, so there it arms the same escalation and
  // returns at once.
  void Stop(const std::function<void()>& interrupt, Duration grace, Duration hardLimit);

  // Stops the child (3 s grace, 5 s hard limit unless given) when token fires before the child
  // is done and before the returned watch is released. The stop escalates on the timer thread;
  // the interrupt action runs on the thread that cancels.
  [[nodiscard]] CancelWatch StopOnCancel(const Token& token, std::function<void()> interrupt,
                                         Duration grace = std::chrono::seconds(3),
                                         Duration hardLimit = std::chrono::seconds(5));

 private:
  // Platform operations.
  void signalGroup(int level);
  // Stop's escalation without the wait: the interrupt now, the later levels on timers.
  void stopAsync(const std::function<void()>& interrupt, Duration grace, Duration hardLimit);
  Result<void> waitExit();  // blocks until the process has exited
  void release();           // ends leftovers' container and frees the process

  OsPtr os_;
  Token done_;
  CancelFunc fireDone_;
  std::optional<Error> err_;
  std::atomic<bool> waitStarted_{false};
};

// Starts exe (an absolute path) with args (without the program name), exactly the environment
// env ("NAME=value" entries; nothing is inherited) and the working folder dir (empty: the
// companion's own). The child runs in a process tree of its own that the stop levels reach.
[[nodiscard]] Result<std::shared_ptr<Child>> Start(const std::string& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::string& dir);

}  // namespace brellox::proc
