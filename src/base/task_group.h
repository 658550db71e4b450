#pragma once
// The one way the companion starts a task on a thread (the HTTP server's own pool aside).
//
// A task group starts each task on a thread of its own and joins it before the group goes. What
// a task throws is caught and logged, so it never reaches std::terminate. A task is never left to
// run on silently: its owner either joins it or abandons it explicitly, and the reason is logged.
// An abandoned task keeps alive only what it captured, so it must own (or share) its data; the
// group's own bookkeeping is shared with its threads and outlives the group.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_func.h"
#include "base/timer.h"

namespace brellox {

class TaskGroup {
 public:
  // name says whose tasks these are in the log; log empty: standard error.
  explicit TaskGroup(std::string name, LogFunc log = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task not abandoned (within the grace SetEndGrace gave); never let it (or Join)
  // run on one of the group's own tasks.
  ~TaskGroup();

  // From now on the destructor waits at most grace and then abandons what still runs, with
  // reason: for an owner whose tasks may be held up by what it cannot control.
  void SetEndGrace(Duration grace, std::string reason);

  // Runs fn on a thread of its own, first joining the threads of tasks that have ended. Throws
  // std::system_error when no thread can be started.
  void Go(std::function<void()> fn);

  // Waits for every task started so far.
  void Join();

  // Joins the tasks that end within d and abandons the others, logging reason with their count.
  // True when every task was joined.
  bool JoinWithin(Duration d, std::string_view reason);

  // Tasks started and not yet ended, abandoned ones included.
  size_t Running() const;

 private:
  struct Shared;
  struct Task {
    uint64_t id;
    std::thread thread;
  };
  std::shared_ptr<Shared> sh_;
  std::vector<Task> tasks_;  // under sh_->mu
  std::optional<Duration> endGrace_;
  std::string endReason_;
};

}  // namespace brellox
