#include "base/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace brellox {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;
  std::thread::id firingThread;
  // Links that keep this token tied to its parent and its deadline, under linkMu.
  std::mutex linkMu;
  Registration parentLink;
  Timer deadline;

  void fire(const Error& why) {
    std::unique_lock lk(mu);
    if (fired) {
      return;
    }
    fired = true;
    err = why;
    firingThread = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }

  void remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) {
      return;
    }
    if (std::this_thread::get_id() != firingThread) {
      cv.wait(lk, [&] { return running != id; });
    }
  }
};

Registration::Registration(Registration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {
  o.id_ = 0;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() {
  Release();
}

void Registration::Release() {
  if (st_ && id_ != 0) {
    st_->remove(id_);
  }
  st_.reset();
  id_ = 0;
}

Token::Token() : st_(nullptr) {}

std::pair<Token, CancelFunc> Token::WithCancel() const {
  auto child = std::make_shared<TokenState>();
  if (st_) {
    std::weak_ptr<TokenState> weak = child;
    std::weak_ptr<TokenState> pweak = st_;
    child->parentLink = OnFire([weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (!c) {
        return;
      }
      Error why = errs::Cancelled();
      if (p) {
        std::lock_guard lk(p->mu);
        if (p->err) {
          why = *p->err;
        }
      }
      c->fire(why);
    });
  }
  std::weak_ptr<TokenState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) {
      c->fire(errs::Cancelled());
      // Cut the ties at once so that a long-lived parent holds nothing of this child.
      std::lock_guard lk(c->linkMu);
      c->parentLink.Release();
      c->deadline.Cancel();
    }
  };
  return {Token(child), std::move(cancel)};
}

std::pair<Token, CancelFunc> Token::WithTimeout(Duration d) const {
  auto [tok, cancel] = WithCancel();
  std::weak_ptr<TokenState> weak = tok.st_;
  auto t = AfterFunc(d, [weak] {
    if (auto c = weak.lock()) {
      c->fire(errs::DeadlineExceeded());
    }
  });
  std::lock_guard lk(tok.st_->linkMu);
  tok.st_->deadline = std::move(t);
  return {tok, cancel};
}

bool Token::Fired() const {
  if (!st_) {
    return false;
  }
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

std::optional<Error> Token::Err() const {
  if (!st_) {
    return std::nullopt;
  }
  std::lock_guard lk(st_->mu);
  return st_->err;
}

bool Token::WaitFor(Duration d) const {
  if (!st_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->fired; });
}

void Token::Wait() const {
  if (!st_) {
    // A token that never fires: waiting on it is waiting forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->fired; });
}

Registration Token::OnFire(std::function<void()> fn) const {
  if (!st_) {
    return Registration();
  }
  std::unique_lock lk(st_->mu);
  if (st_->fired) {
    lk.unlock();
    fn();
    return Registration();
  }
  uint64_t id = st_->nextId++;
  st_->callbacks.emplace(id, std::move(fn));
  return Registration(st_, id);
}

}  // namespace brellox
