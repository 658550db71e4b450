#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "proc/pipe.h"

namespace brellox::proc::os {

namespace {

Error sysError(int err) {
  return Error(std::strerror(err));
}

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread, which would end
// the whole companion. The signal is blocked around the write and a pending one taken back, so
// the write just fails with EPIPE.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void swallow() {
    if (wasPending_) {
      return;
    }
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

Result<size_t> readHandle(NativeHandle h, char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(static_cast<int>(h), buf, n);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(sysError(errno));
    }
  }
}

Result<void> writeHandle(NativeHandle h, std::string_view data) {
  NoSigpipe guard;
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EPIPE) {
        guard.swallow();
      }
      return std::unexpected(sysError(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void closeHandle(NativeHandle h) {
  ::close(static_cast<int>(h));
}

}  // namespace brellox::proc::os
