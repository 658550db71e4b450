#include "base/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brellox {
namespace {

using namespace std::chrono_literals;

// Lines logged by a group, readable while its tasks run.
struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;

  LogFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

TEST(TaskGroup, JoinWaitsForEveryTaskAndTheDestructorJoins) {
  std::atomic<int> ran{0};
  {
    TaskGroup g("test");
    for (int i = 0; i < 8; i++) {
      g.Go([&] { ran++; });
    }
    g.Join();
    EXPECT_EQ(ran, 8);
    EXPECT_EQ(g.Running(), 0u);
    g.Go([&] { ran++; });  // a group can be used again after a join
  }
  EXPECT_EQ(ran, 9);
}

TEST(TaskGroup, WhatATaskThrowsIsLoggedNotFatal) {
  logLines log;
  TaskGroup g("status", log.func());
  g.Go([] { throw std::runtime_error("probe broke"); });
  g.Go([] { throw 42; });
  std::atomic<bool> other{false};
  g.Go([&] { other = true; });
  g.Join();
  EXPECT_TRUE(other);
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "a task of status failed");
  EXPECT_EQ(lines[1], "a task of status failed: probe broke");
}

TEST(TaskGroup, JoinWithinJoinsWhatEndsAndAbandonsTheRestWithItsReason) {
  logLines log;
  std::promise<void> release;
  std::promise<std::string> seen;
  auto data = std::make_shared<std::string>("owned by the task");
  {
    TaskGroup g("session", log.func());
    g.Go([] {});
    g.Go([rel = release.get_future().share(), &seen, data] {
      rel.wait();
      seen.set_value(*data);
    });
    while (g.Running() > 1) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(g.JoinWithin(0ms, "a pipe held by a process that escaped the tree"));
    EXPECT_EQ(g.Running(), 1u);
  }
  data.reset();  // the abandoned task still holds its copy, after its group is gone
  EXPECT_EQ(log.get(), std::vector<std::string>{
                           "abandoned 1 task(s) of session: a pipe held by a process that "
                           "escaped the tree"});
  release.set_value();
  EXPECT_EQ(seen.get_future().get(), "owned by the task");
}

TEST(TaskGroup, AnEndGraceBoundsTheDestructor) {
  logLines log;
  std::promise<void> release;
  std::promise<void> ended;
  {
    TaskGroup g("run", log.func());
    g.SetEndGrace(0ms, "its pipe is still held");
    g.Go([rel = release.get_future().share(), &ended] {
      rel.wait();
      ended.set_value();
    });
  }
  EXPECT_EQ(log.get(), std::vector<std::string>{"abandoned 1 task(s) of run: its pipe is still held"});
  release.set_value();
  ended.get_future().wait();
}

TEST(TaskGroup, JoinWithinTrueWhenAllEndInTime) {
  logLines log;
  TaskGroup g("run", log.func());
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++) {
    g.Go([&] { ran++; });
  }
  EXPECT_TRUE(g.JoinWithin(1min, "unused"));
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(log.get().empty());
  EXPECT_TRUE(g.JoinWithin(0ms, "nothing left"));
}

}  // namespace
}  // namespace brellox
