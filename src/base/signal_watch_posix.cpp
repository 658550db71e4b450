// The signal handler only writes a byte to a pipe; a thread reading the pipe runs the callback,
// so the callback may lock, allocate and fire tokens, which a handler may not. SA_RESTART keeps
// the rest of the program from seeing EINTR for a signal it does not handle itself.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/signal_watch.h"
#include "base/task_group.h"

namespace brellox {

namespace {

constexpr char kSignal = 1;
constexpr char kQuit = 0;

std::atomic<int> signalFd{-1};
std::atomic<bool> watching{false};

extern "C" void onSignal(int) {
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) {
    char c = kSignal;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::Impl {
  int fds[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
  TaskGroup reader{"the signal watch"};
};

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::function<void()> onSignalFn) {
  if (watching.exchange(true)) {
    return Fail("signal watch: already watching");
  }
  auto impl = std::make_unique<Impl>();
  if (::pipe2(impl->fds, O_CLOEXEC) != 0) {
    watching = false;
    return Failf("signal watch: pipe: {}", std::strerror(errno));
  }
  // A full pipe drops a signal byte rather than blocking the handler; one is enough.
  ::fcntl(impl->fds[1], F_SETFL, O_NONBLOCK);
  signalFd = impl->fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl->oldInt);
  ::sigaction(SIGTERM, &sa, &impl->oldTerm);
  impl->reader.Go([rd = impl->fds[0], fn = std::move(onSignalFn)] {
    char c;
    while (true) {
      ssize_t n = ::read(rd, &c, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 1 && c == kSignal) {
        fn();
      }
      return;
    }
  });
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(impl)));
}

SignalWatch::SignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWatch::~SignalWatch() {
  ::sigaction(SIGINT, &impl_->oldInt, nullptr);
  ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  signalFd = -1;
  // The quit byte ends a reader still waiting; after a signal it has ended already.
  char c = kQuit;
  [[maybe_unused]] auto n = ::write(impl_->fds[1], &c, 1);
  impl_->reader.Join();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
  watching = false;
}

}  // namespace brellox
