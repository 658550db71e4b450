#include "proc/child.h"

#include <chrono>
#include <utility>

#include "proc/timer_thread.h"

namespace brellox::proc {

using namespace std::chrono_literals;

namespace {
std::atomic<std::thread::id> timerThread{};
std::once_flag primed;
}  // namespace

void noteTimerThread() {
  timerThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void primeTimerThread() {
  std::call_once(primed, [] { AfterFunc(Duration::zero(), noteTimerThread).Detach(); });
}

bool onTimerThread() {
  return timerThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

Child::Child(OsPtr os, int64_t pid, NativeHandle in, NativeHandle out, NativeHandle err)
    : Cmd{pid},
      Stdin(in, "stdin"),
      Stdout(out, "stdout"),
      Stderr(err, "stderr"),
      os_(std::move(os)) {
  std::tie(done_, fireDone_) = Token().WithCancel();
  primeTimerThread();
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
  if (interrupt) {
    interrupt();
  } else {
    Interrupt();
  }
  if (onTimerThread()) {
    // Waiting here would hold up the very timers that escalate; let them run on their own.
    std::weak_ptr<Child> weak = weak_from_this();
    auto step = [weak](int level) {
      return [weak, level] {
        noteTimerThread();
        if (auto c = weak.lock(); c && !c->Exited()) {
          c->signalGroup(level);
        }
      };
    };
    AfterFunc(grace, step(kTerminate)).Detach();
    AfterFunc(hardLimit, step(kKill)).Detach();
    return;
  }
  auto step = [this](int level) {
    return [this, level] {
      noteTimerThread();
      if (!Exited()) {
        signalGroup(level);
      }
    };
  };
  Timer terminate = AfterFunc(grace, step(kTerminate));
  Timer kill = AfterFunc(hardLimit, step(kKill));
  done_.WaitFor(hardLimit + 2s);
}

CancelWatch Child::StopOnCancel(const Token& token, std::function<void()> interrupt) {
  CancelWatch w;
  w.st_ = std::make_shared<CancelWatch::State>();
  // The watcher shares the state, so that a release from inside the stop cannot free it.
  w.st_->watcher =
      std::thread([st = w.st_, self = shared_from_this(), token, interrupt = std::move(interrupt)] {
        auto wake = [s = st.get()](bool CancelWatch::State::*flag) {
          return [s, flag] {
            std::lock_guard lk(s->mu);
            s->*flag = true;
            s->cv.notify_all();
          };
        };
        bool stop = false;
        {
          Registration onCancel = token.OnFire(wake(&CancelWatch::State::cancelled));
          Registration onDone = self->Done().OnFire(wake(&CancelWatch::State::done));
          std::unique_lock lk(st->mu);
          st->cv.wait(lk, [&st] { return st->released || st->cancelled || st->done; });
          stop = st->cancelled && !st->released && !st->done;
        }
        if (stop) {
          self->Stop(interrupt, 3s, 5s);
        }
      });
  return w;
}

CancelWatch& CancelWatch::operator=(CancelWatch&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void CancelWatch::Release() {
  if (!st_) {
    return;
  }
  {
    std::lock_guard lk(st_->mu);
    st_->released = true;
  }
  st_->cv.notify_all();
  if (st_->watcher.joinable()) {
    if (st_->watcher.get_id() == std::this_thread::get_id()) {
      st_->watcher.detach();
    } else {
      st_->watcher.join();
    }
  }
  st_.reset();
}

}  // namespace brellox::proc
