#include "base/task_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

namespace brellox {

struct TaskGroup::Shared {
  std::string name;
  LogFunc log;
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> running;
  uint64_t next = 0;

  void write(const std::string& line) const {
    if (log) {
      log(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  }
};

TaskGroup::TaskGroup(std::string name, LogFunc log) : sh_(std::make_shared<Shared>()) {
  sh_->name = std::move(name);
  sh_->log = std::move(log);
}

TaskGroup::~TaskGroup() {
  if (endGrace_) {
    JoinWithin(*endGrace_, endReason_);
  } else {
    Join();
  }
}

void TaskGroup::SetEndGrace(Duration grace, std::string reason) {
  endGrace_ = grace;
  endReason_ = std::move(reason);
}

void TaskGroup::Go(std::function<void()> fn) {
  // The threads of ended tasks are joined here: a long-lived group (a server's) would otherwise
  // keep the stack of every task it ever ran.
  std::vector<Task> ended;
  {
    std::lock_guard lk(sh_->mu);
    auto running = [&](const Task& t) { return sh_->running.contains(t.id); };
    auto cut = std::stable_partition(tasks_.begin(), tasks_.end(), running);
    std::move(cut, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(cut, tasks_.end());
  }
  for (auto& t : ended) {
    t.thread.join();
  }
  std::lock_guard lk(sh_->mu);
  uint64_t id = sh_->next++;
  sh_->running.insert(id);
  try {
    tasks_.push_back(Task{id, std::thread([sh = sh_, id, fn = std::move(fn)]() mutable {
                            try {
                              fn();
                            } catch (const std::exception& e) {
                              sh->write(fmt::format("a task of {} failed: {}", sh->name, e.what()));
                            } catch (...) {
                              sh->write(fmt::format("a task of {} failed", sh->name));
                            }
                            fn = nullptr;  // what the task captured goes before it counts as ended
                            std::lock_guard done(sh->mu);
                            sh->running.erase(id);
                            sh->cv.notify_all();
                          })});
  } catch (...) {
    sh_->running.erase(id);
    throw;
  }
}

void TaskGroup::Join() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(sh_->mu);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) {
      return;
    }
    for (auto& t : tasks) {
      t.thread.join();
    }
  }
}

bool TaskGroup::JoinWithin(Duration d, std::string_view reason) {
  std::vector<Task> tasks;
  std::vector<Task> left;
  {
    std::unique_lock lk(sh_->mu);
    auto allEnded = [&] {
      for (const auto& t : tasks_) {
        if (sh_->running.contains(t.id)) {
          return false;
        }
      }
      return true;
    };
    sh_->cv.wait_for(lk, d, allEnded);
    for (auto& t : tasks_) {
      (sh_->running.contains(t.id) ? left : tasks).push_back(std::move(t));
    }
    tasks_.clear();
  }
  for (auto& t : tasks) {
    t.thread.join();
  }
  if (left.empty()) {
    return true;
  }
  for (auto& t : left) {
    t.thread.detach();
  }
  sh_->write(fmt::format("abandoned {} task(s) of {}: {}", left.size(), sh_->name, reason));
  return false;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(sh_->mu);
  return sh_->running.size();
}

}  // namespace brellox
