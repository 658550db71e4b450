/*
 * Implements the descriptor layer on poll. A File's read waits on its descriptor and on a wake
 * descriptor at once; Close and a firing token kick the latter, and the loop then looks at the
 * flags to learn why it woke. Each read or write is bracketed by acquire and releaseUse, so a
 * concurrent Close leaves the actual closing to the last call out. The writes run with SIGPIPE
 * blocked and report a vanished reader as an ordinary error.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/io.h"

namespace brellox::io {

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
    // Noted before blocking: a SIGPIPE already pending belongs to someone else, and swallow must
    // leave it there.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  void swallow() {
    if (wasPending_) {
      return;
    }
    struct timespec zero = {0, 0};
    // The zero timeout makes this a check and not a wait. It must happen before the destructor
    // restores the mask, or the pending signal would be delivered then.
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

// An eventfd (a pipe elsewhere) that a blocked poll also waits on.
struct File::Wake {
  // On Linux both fields hold the same eventfd, so the destructor closes it once; elsewhere they
  // are the two ends of a pipe.
  int r = -1;
  int w = -1;
  std::atomic<bool> closed{false};

  Wake() {
#if defined(__linux__)
    r = w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int p[2];
    if (::pipe(p) == 0) {
      r = p[0];
      w = p[1];
      for (int fd : p) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
#endif
  }
  ~Wake() {
    if (r >= 0) {
      ::close(r);
    }
    if (w >= 0 && w != r) {
      ::close(w);
    }
  }
  void kick() const {
    uint64_t one = 1;
    // An eventfd takes exactly 8 bytes, a pipe is content with one. A failure because it is full
    // does no harm, since the descriptor is then readable already.
    ssize_t ignored = ::write(w, &one, w == r ? sizeof one : 1);
    (void)ignored;
  }
  void drain() const {
    char buf[64];
    // Ends because the descriptor is non-blocking: once emptied, read fails with EAGAIN.
    while (::read(r, buf, sizeof buf) > 0) {
    }
  }
};

namespace {

// Writes all of data; wake (or null) ends a wait for a full pipe once its file is closed.
Result<void> writeAll(int fd, std::string_view data, const File::Wake* wake) {
  NoSigpipe guard;
  while (!data.empty()) {
    if (wake != nullptr && wake->closed) {
      return std::unexpected(ErrClosed());
    }
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // Saved at once, as swallow may overwrite errno before the error is reported.
    int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // poll skips a negative descriptor, so without a wake object only fd is waited for.
      struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wake != nullptr ? wake->r : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return std::unexpected(sysError(errno));
      }
      continue;
    }
    if (err == EPIPE) {
      guard.swallow();
    }
    return std::unexpected(sysError(err));
  }
  return {};
}

}  // namespace

File::File(NativeHandle h, std::string name)
    : h_(h), name_(std::move(name)), wake_(std::make_unique<Wake>()) {}

// Does not look at users_, so no Read or Write may still be running when the File is destroyed.
File::~File() {
  if (h_ != kNoHandle) {
    CloseNative(h_);
  }
}

Result<size_t> File::read(const Token* token, std::span<char> buf) {
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("read " + name_ + ": ", ErrClosed()));
  }
  Registration onFire;
  if (token != nullptr) {
    // The callback only wakes the poll; the loop itself asks the token whether it fired. It holds
    // a bare pointer to the Wake that this File owns.
    onFire = token->OnFire([w = wake_.get()] { w->kick(); });
  }
  int fd = static_cast<int>(h);
  bool drain = false;  // the writers are gone: take what is there, then it is the end
  Result<size_t> r = 0;
  while (true) {
    // Checked before the token, so a closed file reports ErrClosed even when the token has fired
    // as well.
    if (wake_->closed) {
      r = std::unexpected(Error::Wrap("read " + name_ + ": ", ErrClosed()));
      break;
    }
    if (token != nullptr && token->Fired()) {
      r = std::unexpected(*token->Err());
      break;
    }
    if (!drain) {
      // No events asked of gone: only its hang-up is reported.
      struct pollfd fds[3] = {
          {fd, POLLIN, 0}, {wake_->r, POLLIN, 0}, {static_cast<int>(gone_), 0, 0}};
      if (::poll(fds, gone_ != kNoHandle ? 3 : 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        r = std::unexpected(Error::Wrap("read " + name_ + ": ", sysError(errno)));
        break;
      }
      if (fds[1].revents != 0) {
        // Closed or a token fired; a kick left over from an earlier read is taken away.
        if (!wake_->closed) {
          // Close sets the flag before it kicks, so if this takes away its kick, the check at the
          // top of the loop still sees the flag. Once closed, the kick is left in place to wake
          // other blocked calls too.
          wake_->drain();
        }
        continue;
      }
      if (fds[0].revents == 0) {
        // Say 10 bytes are left when gone hangs up: fds[0] is ready, so this call reads them. The
        // next call finds only the hang-up, turns to draining and returns 0.
        drain = gone_ != kNoHandle && fds[2].revents != 0;
        continue;
      }
    } else {
      struct pollfd p = {fd, POLLIN, 0};
      // Looks again without waiting, since bytes may have arrived between the first poll's look at
      // fd and its look at gone.
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        r = 0;
        break;
      }
    }
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got >= 0) {
      r = static_cast<size_t>(got);
      break;
    }
    // Readiness is only a hint: another reader may have taken the bytes, and then the loop waits
    // again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      r = std::unexpected(Error::Wrap("read " + name_ + ": ", sysError(errno)));
      break;
    }
  }
  onFire.Release();
  releaseUse();
  return r;
}

Result<void> File::Write(std::string_view data) {
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", ErrClosed()));
  }
  auto r = writeAll(static_cast<int>(h), data, wake_.get());
  releaseUse();
  if (!r) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", r.error()));
  }
  return {};
}

Result<void> File::Close() {
  NativeHandle toClose = kNoHandle;
  {
    std::lock_guard lk(mu_);
    if (closing_ || h_ == kNoHandle) {
      return std::unexpected(Error::Wrap("close " + name_ + ": ", ErrClosed()));
    }
    closing_ = true;
    // Set before the kick, so that a woken call finds the reason. With calls still inside, toClose
    // stays empty and releaseUse closes the descriptor later.
    wake_->closed = true;
    if (users_ == 0) {
      toClose = h_;
      h_ = kNoHandle;
    }
  }
  wake_->kick();
  if (toClose != kNoHandle) {
    CloseNative(toClose);
  }
  return {};
}

Result<Pipe> NewPipe() {
  int p[2];
#if defined(__linux__)
  // Sets close-on-exec as the pipe is made, leaving no moment in which another thread's fork and
  // exec could inherit it.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Failf("pipe: {}", std::strerror(errno));
  }
#else
  if (::pipe(p) != 0) {
    return Failf("pipe: {}", std::strerror(errno));
  }
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Handle(p[0]), Handle(p[1])};
}

Result<void> WriteAll(NativeHandle h, std::string_view data) {
  return writeAll(static_cast<int>(h), data, nullptr);
}

Result<size_t> WriteSome(NativeHandle h, std::string_view data) {
  NoSigpipe guard;
  while (true) {
    ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
    if (n >= 0) {
      // A short count is a success: of 100000 bytes offered a pipe may take 65536, and the caller
      // keeps the other 34464 for its next turn.
      return static_cast<size_t>(n);
    }
    int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return 0;
    }
    if (err == EPIPE) {
      guard.swallow();
    }
    return std::unexpected(sysError(err));
  }
}

void CloseNative(NativeHandle h) {
  ::close(static_cast<int>(h));
}

}  // namespace brellox::io
