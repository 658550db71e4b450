#include "proc/child.h"

#include <chrono>
#include <utility>

namespace brellox::proc {

using namespace std::chrono_literals;

Child::Child(OsPtr os, int64_t pid, NativeHandle in, NativeHandle out, NativeHandle err)
    : Cmd{pid},
      Stdin(in, "stdin"),
      Stdout(out, "stdout"),
      Stderr(err, "stderr"),
      os_(std::move(os)) {
  std::tie(done_, fireDone_) = Token().WithCancel();
}

Result<void> Child::Wait() {
  if (!waitStarted_.exchange(true)) {
    auto r = waitExit();
    if (!r) {
      err_ = r.error();
    }
    // Whatever the child left running goes with it.
    signalGroup(kKill);
    release();
    fireDone_();
  }
  done_.Wait();
  if (err_) {
    return std::unexpected(*err_);
  }
  return {};
}

void Child::Stop(const std::function<void()>& interrupt, Duration grace, Duration hardLimit) {
  if (hardLimit < grace) {
    hardLimit = grace;
  }
  if (TimerService::Get().OnTimerThread()) {
    // Waiting here would hold up the very timers that escalate; let them run on their own.
    stopAsync(interrupt, grace, hardLimit);
    return;
  }
  if (interrupt) {
    interrupt();
  } else {
    Interrupt();
  }
  auto step = [this](int level) {
    return [this, level] {
      if (!Exited()) {
        signalGroup(level);
      }
    };
  };
  Timer terminate = AfterFunc(grace, step(kTerminate));
  Timer kill = AfterFunc(hardLimit, step(kKill));
  done_.WaitFor(hardLimit + 2s);
}

void Child::stopAsync(const std::function<void()>& interrupt, Duration grace, Duration hardLimit) {
  if (interrupt) {
    interrupt();
  } else {
    Interrupt();
  }
  // The timers hold the child only weakly: a child that is gone needs no further level.
  std::weak_ptr<Child> weak = weak_from_this();
  auto step = [weak](int level) {
    return [weak, level] {
      if (auto c = weak.lock(); c && !c->Exited()) {
        c->signalGroup(level);
      }
    };
  };
  AfterFunc(grace, step(kTerminate)).Detach();
  AfterFunc(hardLimit, step(kKill)).Detach();
}

CancelWatch Child::StopOnCancel(const Token& token, std::function<void()> interrupt,
                                Duration grace, Duration hardLimit) {
  // No task of its own: the token's callback starts the same escalation a timer callback
  // would, without waiting, on whichever thread cancels.
  std::weak_ptr<Child> weak = weak_from_this();
  CancelWatch w;
  w.onCancel_ = token.OnFire([weak, interrupt = std::move(interrupt), grace, hardLimit] {
    if (auto c = weak.lock(); c && !c->Exited()) {
      c->stopAsync(interrupt, grace, hardLimit);
    }
  });
  return w;
}

void CancelWatch::Release() {
  onCancel_.Release();
}

}  // namespace brellox::proc
