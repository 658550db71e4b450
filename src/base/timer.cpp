#include "base/timer.h"

#include "base/leak.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brellox {

struct TimerService::Impl {
  struct Entry {
    std::shared_ptr<std::function<void()>> fn;
    Clock::time_point when;
    bool armed = false;
    bool detached = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Entry> entries;
  std::multimap<Clock::time_point, uint64_t> queue;
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id thread;
  std::jthread worker;

  void unqueue(uint64_t id, Clock::time_point when) {
    auto [b, e] = queue.equal_range(when);
    for (auto it = b; it != e; ++it) {
      if (it->second == id) {
        queue.erase(it);
        return;
      }
    }
  }

  void arm(uint64_t id, Entry& en, Duration d) {
    en.when = Clock::now() + d;
    en.armed = true;
    queue.emplace(en.when, id);
    cv.notify_all();
  }

  void loop(std::stop_token st) {
    std::unique_lock lk(mu);
    thread = std::this_thread::get_id();
    while (!st.stop_requested()) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      if (it->first > Clock::now()) {
        // A copy: the entry may be cancelled and erased while we wait.
        auto when = it->first;
        cv.wait_until(lk, when);
        continue;
      }
      uint64_t id = it->second;
      queue.erase(it);
      auto en = entries.find(id);
      if (en == entries.end()) {
        continue;
      }
      auto fn = en->second.fn;
      en->second.armed = false;
      if (en->second.detached) {
        entries.erase(en);
      }
      running = id;
      lk.unlock();
      (*fn)();
      fn.reset();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

TimerService::TimerService() : impl_(std::make_unique<Impl>()) {
  impl_->worker = std::jthread([this](std::stop_token st) { impl_->loop(st); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->worker.request_stop();
  }
  impl_->cv.notify_all();
}

TimerService& TimerService::Get() {
  // Never destroyed: threads winding down at exit may still cancel timers.
  static auto& svc = Leak<std::shared_ptr<TimerService>>(new TimerService());
  return *svc;
}

bool TimerService::OnTimerThread() const {
  std::lock_guard lk(impl_->mu);
  return impl_->thread == std::this_thread::get_id();
}

Timer TimerService::After(Duration d, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->nextId++;
  auto& en = impl_->entries[id];
  en.fn = std::make_shared<std::function<void()>>(std::move(fn));
  impl_->arm(id, en, d);
  return Timer(shared_from_this(), id);
}

bool TimerService::cancel(uint64_t id) {
  std::unique_lock lk(impl_->mu);
  auto en = impl_->entries.find(id);
  if (en == impl_->entries.end()) {
    return false;
  }
  bool armed = en->second.armed;
  if (armed) {
    impl_->unqueue(id, en->second.when);
  }
  impl_->entries.erase(en);
  // A callback in progress on another thread finishes before its handle is gone.
  if (std::this_thread::get_id() != impl_->thread) {
    impl_->cv.wait(lk, [&] { return impl_->running != id; });
  }
  return armed;
}

bool TimerService::reset(uint64_t id, Duration d) {
  std::lock_guard lk(impl_->mu);
  auto en = impl_->entries.find(id);
  if (en == impl_->entries.end()) {
    return false;
  }
  bool armed = en->second.armed;
  if (armed) {
    impl_->unqueue(id, en->second.when);
  }
  impl_->arm(id, en->second, d);
  return armed;
}

void TimerService::detach(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto en = impl_->entries.find(id);
  if (en == impl_->entries.end()) {
    return;
  }
  if (!en->second.armed) {
    impl_->entries.erase(en);
    return;
  }
  en->second.detached = true;
}

Timer::Timer(Timer&& o) noexcept : svc_(std::move(o.svc_)), id_(o.id_) {
  o.id_ = 0;
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Cancel();
    svc_ = std::move(o.svc_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Timer::~Timer() {
  Cancel();
}

bool Timer::Cancel() {
  if (!svc_ || id_ == 0) {
    return false;
  }
  bool armed = svc_->cancel(id_);
  id_ = 0;
  svc_.reset();
  return armed;
}

bool Timer::Reset(Duration d) {
  if (!svc_ || id_ == 0) {
    return false;
  }
  return svc_->reset(id_, d);
}

void Timer::Detach() {
  if (svc_ && id_ != 0) {
    svc_->detach(id_);
  }
  svc_.reset();
  id_ = 0;
}

}  // namespace brellox
