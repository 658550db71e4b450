#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "execx/process.h"

extern char** environ;

namespace brellox::execx {
namespace {

constexpr size_t kReadChunk = 65536;

// Owns one descriptor.
class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      close();
      v_ = std::exchange(o.v_, -1);
    }
    return *this;
  }
  ~fd() { close(); }
  int get() const { return v_; }
  bool open() const { return v_ >= 0; }
  void close() {
    if (v_ >= 0) {
      ::close(v_);
      v_ = -1;
    }
  }

 private:
  int v_ = -1;
};

struct pipeEnds {
  fd r;
  fd w;
};

Result<pipeEnds> makePipe() {
  int p[2];
#if defined(__linux__)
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
  return pipeEnds{fd(p[0]), fd(p[1])};
}

void setNonBlocking(int f) {
  ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
}

Error startError(const std::string& name, int err) {
  if (name.find('/') == std::string::npos && err == ENOENT) {
    return Error::WrapText(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)),
                           ErrNotExist());
  }
  return PathError("fork/exec", name, err);
}

// The spawn settings of one run, released on every way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

// SIGPIPE stays blocked on this thread while it writes standard input, so a program that
// stops reading gives EPIPE instead of ending the companion.
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~sigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  sigpipeBlock(const sigpipeBlock&) = delete;
  sigpipeBlock& operator=(const sigpipeBlock&) = delete;

  // Takes away the SIGPIPE a failed write left pending, unless one was pending before.
  void consume() const {
    if (sigismember(&old_, SIGPIPE)) {
      return;
    }
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t old_;
};

// Waits for the program to end without reaping it: while it is not reaped its process and group
// ids cannot be reused, so killing the group stays safe until the runner reaps it itself.
void awaitExit(pid_t pid, int wakeFd) {
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  char c = 1;
  while (::write(wakeFd, &c, 1) < 0 && errno == EINTR) {
  }
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Drains one output pipe; false once it is closed.
bool drain(fd& f, std::string& out) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    f.close();
    return false;
  }
}

// Writes as much standard input as the pipe takes now; closes it when all is written or the
// program no longer reads.
void feed(fd& f, std::string_view data, size_t& written, const sigpipeBlock& sp) {
  while (written < data.size()) {
    ssize_t n = ::write(f.get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n < 0 && errno == EPIPE) {
      sp.consume();
    }
    break;
  }
  f.close();
}

struct ioState {
  fd out;
  fd err;
  fd in;
  fd wake;
  std::string_view stdinData;
  size_t written = 0;
  bool exited = false;
  Clock::time_point graceEnd;
  Clock::time_point deadline;
  bool killed = false;
};

int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Moves the pipes until the program has ended and its output is closed, or the grace after its
// end has passed; kills the group at the deadline. Returns false when waiting itself failed.
bool pump(pid_t pid, ioState& st, Output& out) {
  sigpipeBlock sp;
  while (st.out.open() || st.err.open() || !st.exited) {
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iWake = -1;
    auto add = [&](const fd& f, short events, int& idx) {
      if (f.open()) {
        idx = n;
        fds[n++] = {f.get(), events, 0};
      }
    };
    add(st.out, POLLIN, iOut);
    add(st.err, POLLIN, iErr);
    add(st.in, POLLOUT, iIn);
    if (!st.exited) {
      add(st.wake, POLLIN, iWake);
    }
    int timeout = -1;
    if (st.exited) {
      timeout = msUntil(st.graceEnd);
      if (timeout == 0) {
        return true;
      }
    } else if (!st.killed) {
      timeout = msUntil(st.deadline);
      if (timeout == 0) {
        killGroup(pid);
        st.killed = true;
        continue;
      }
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto ready = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };
    if (ready(iOut)) {
      drain(st.out, out.Stdout);
    }
    if (ready(iErr)) {
      drain(st.err, out.Stderr);
    }
    if (ready(iIn)) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        st.in.close();
      } else {
        feed(st.in, st.stdinData, st.written, sp);
      }
    }
    if (ready(iWake)) {
      st.exited = true;
      st.graceEnd = Clock::now() + kOutputGrace;
      st.in.close();
    }
  }
  return true;
}

}  // namespace

Result<Output> runProcess(const Token& token, const Input& in, Clock::time_point deadline) {
  if (!in.Dir.empty()) {
    struct stat sb;
    if (::stat(in.Dir.c_str(), &sb) != 0) {
      return std::unexpected(PathError("chdir", in.Dir, errno));
    }
    if (!S_ISDIR(sb.st_mode)) {
      return std::unexpected(PathError("chdir", in.Dir, ENOTDIR));
    }
  }

  auto outPipe = makePipe();
  auto errPipe = makePipe();
  auto wakePipe = makePipe();
  if (!outPipe || !errPipe || !wakePipe) {
    return std::unexpected(!outPipe ? outPipe.error()
                                    : (!errPipe ? errPipe.error() : wakePipe.error()));
  }
  std::optional<pipeEnds> inPipe;
  if (!in.Stdin.empty()) {
    auto p = makePipe();
    if (!p) {
      return std::unexpected(p.error());
    }
    inPipe = std::move(*p);
  }

  spawnSetup sp;
  if (inPipe) {
    posix_spawn_file_actions_adddup2(&sp.actions, inPipe->r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sp.actions, outPipe->w.get(), 1);
  posix_spawn_file_actions_adddup2(&sp.actions, errPipe->w.get(), 2);
  if (!in.Dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&sp.actions, in.Dir.c_str());
  }

  // Its own process group, so one kill reaches everything it starts; default signal handling
  // and no blocked signals, whatever the companion has set for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&sp.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(in.Name.c_str()));
  for (const auto& a : in.Args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envv;
  char** envp = environ;
  if (in.Env) {
    for (const auto& e : *in.Env) {
      envv.push_back(const_cast<char*>(e.c_str()));
    }
    envv.push_back(nullptr);
    envp = envv.data();
  }

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, in.Name.c_str(), &sp.actions, &sp.attr, argv.data(), envp);
  if (rc != 0) {
    return std::unexpected(startError(in.Name, rc));
  }

  ioState st;
  st.deadline = deadline;
  st.out = std::move(outPipe->r);
  st.err = std::move(errPipe->r);
  st.wake = std::move(wakePipe->r);
  outPipe->w.close();
  errPipe->w.close();
  if (inPipe) {
    inPipe->r.close();
    st.in = std::move(inPipe->w);
    st.stdinData = in.Stdin;
    setNonBlocking(st.in.get());
  }
  setNonBlocking(st.out.get());
  setNonBlocking(st.err.get());

  std::thread waiter;
  try {
    waiter = std::thread(awaitExit, pid, wakePipe->w.get());
  } catch (const std::system_error& e) {
    killGroup(pid);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Failf("exec: {}", e.what());
  }
  Registration onFire = token.OnFire([pid] { killGroup(pid); });

  Output out;
  bool ok = pump(pid, st, out);
  if (!ok) {
    killGroup(pid);
  }
  waiter.join();
  // No kill may reach the ids once they are free again.
  onFire.Release();

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    return Failf("wait: {}", std::strerror(errno));
  }
  if (!ok) {
    return Fail("wait: polling the program's output failed");
  }
  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace brellox::execx
