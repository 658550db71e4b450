#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/io.h"
#include "base/task_group.h"
#include "base/text.h"
#include "execx/process.h"

extern char** environ;

namespace brellox::execx {
namespace {

constexpr size_t kReadChunk = 65536;

int fdOf(const io::Handle& h) {
  return static_cast<int>(h.Get());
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

// fork/exec rather than posix_spawn: the program must be bound to the companion's life with a
// parent-death signal, which posix_spawn cannot set. The signal follows the forking thread, and
// that is the thread inside Run until the program has ended. Between fork and exec the child
// only makes async-signal-safe calls.
struct childSetup {
  std::string path;
  const char* dir = nullptr;  // null: the companion's own
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in = -1;  // -1: /dev/null
  int out = -1;
  int err = -1;
  pid_t parent = 0;
  int maxFd = 0;
};

enum stage : int { kSetup = 1, kChdir = 2, kExec = 3 };
struct report {
  int stage;
  int err;
};

[[noreturn]] void childFail(int fd, stage s, int err) {
  report r{s, err};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: the three streams on 0 to 2 and nothing else of the companion's.
[[noreturn]] void childMain(const childSetup& c, int rep) {
  int in = c.in;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      childFail(rep, kSetup, errno);
    }
  }
  // Lifted above 3 first, so the moves onto 0 to 3 cannot overwrite one.
  int fds[4] = {in, c.out, c.err, rep};
  for (int& f : fds) {
    int lifted = ::fcntl(f, F_DUPFD_CLOEXEC, 4);
    if (lifted < 0) {
      childFail(rep, kSetup, errno);
    }
    f = lifted;
  }
  for (int target = 0; target < 4; target++) {
    if (::dup2(fds[target], target) < 0) {
      childFail(fds[3], kSetup, errno);
    }
  }
  rep = 3;
  ::fcntl(rep, F_SETFD, FD_CLOEXEC);
#if defined(__linux__)
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    for (int f = 4; f < c.maxFd; f++) {
      ::close(f);
    }
  }
  // Default signal handling and no blocked signals, whatever the companion has set for itself;
  // its own process group, so one kill reaches everything it starts.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) {
    childFail(rep, kSetup, errno);
  }
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    childFail(rep, kSetup, errno);
  }
  // The companion may have died before the line above; nobody would send the signal then.
  if (::getppid() != c.parent) {
    ::_exit(127);
  }
#endif
  if (c.dir != nullptr && ::chdir(c.dir) != 0) {
    childFail(rep, kChdir, errno);
  }
  ::execve(c.path.c_str(), c.argv, c.envp);
  childFail(rep, kExec, errno);
}

// The program a name runs: itself when it holds a slash, else the first executable file of
// that name in the companion's PATH.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat sb;
    if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return std::unexpected(startError(name, ENOENT));
    }
    path.remove_prefix(colon + 1);
  }
}

int openFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < (1U << 20)) {
    return static_cast<int>(rl.rlim_cur);
  }
  return 65536;
}

Result<pid_t> startChild(const childSetup& c, const std::string& name, const std::string& dir) {
  auto rep = io::NewPipe();
  if (!rep) {
    return std::unexpected(rep.error());
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(startError(name, errno));
  }
  if (pid == 0) {
    childMain(c, fdOf(rep->w));
  }
  rep->w.Close();
  report r{};
  ssize_t n;
  do {
    n = ::read(fdOf(rep->r), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    return pid;
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    return Failf("fork/exec {}: child setup failed", name);
  }
  if (r.stage == kChdir) {
    return std::unexpected(PathError("chdir", dir, r.err));
  }
  return std::unexpected(startError(name, r.err));
}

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

// Drains one output pipe; false once it is closed, also when it brought more than kMaxOutput
// (over set).
bool drain(io::Handle& f, std::string& out, bool& over) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(fdOf(f), buf, sizeof buf);
    if (n > 0) {
      auto got = static_cast<size_t>(n);
      if (out.size() + got > kMaxOutput) {
        out.append(buf, kMaxOutput - out.size());
        over = true;
        f.Close();
        return false;
      }
      out.append(buf, got);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    f.Close();
    return false;
  }
}

// Writes as much standard input as the pipe takes now; closes it when all is written or the
// program no longer reads.
void feed(io::Handle& f, std::string_view data, size_t& written) {
  while (written < data.size()) {
    auto n = io::WriteSome(f.Get(), data.substr(written));
    if (!n) {
      break;
    }
    if (*n == 0) {
      return;
    }
    written += *n;
  }
  f.Close();
}

struct ioState {
  io::Handle out;
  io::Handle err;
  io::Handle in;
  io::Handle wake;
  std::string_view stdinData;
  size_t written = 0;
  bool exited = false;
  Clock::time_point graceEnd;
  Clock::time_point deadline;
  bool killed = false;
  bool over = false;  // an output brought more than kMaxOutput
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
  while (st.out.Valid() || st.err.Valid() || !st.exited) {
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iWake = -1;
    auto add = [&](const io::Handle& f, short events, int& idx) {
      if (f.Valid()) {
        idx = n;
        fds[n++] = {fdOf(f), events, 0};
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
      drain(st.out, out.Stdout, st.over);
    }
    if (ready(iErr)) {
      drain(st.err, out.Stderr, st.over);
    }
    if (st.over && !st.killed) {
      killGroup(pid);
      st.killed = true;
    }
    if (ready(iIn)) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        st.in.Close();
      } else {
        feed(st.in, st.stdinData, st.written);
      }
    }
    if (ready(iWake)) {
      st.exited = true;
      st.graceEnd = Clock::now() + kOutputGrace;
      st.in.Close();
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

  auto outPipe = io::NewPipe();
  auto errPipe = io::NewPipe();
  auto wakePipe = io::NewPipe();
  if (!outPipe || !errPipe || !wakePipe) {
    return std::unexpected(!outPipe ? outPipe.error()
                                    : (!errPipe ? errPipe.error() : wakePipe.error()));
  }
  std::optional<io::Pipe> inPipe;
  if (!in.Stdin.empty()) {
    auto p = io::NewPipe();
    if (!p) {
      return std::unexpected(p.error());
    }
    inPipe = std::move(*p);
  }

  auto path = lookPath(in.Name);
  if (!path) {
    return std::unexpected(path.error());
  }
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
  childSetup cs;
  cs.path = *path;
  cs.dir = in.Dir.empty() ? nullptr : in.Dir.c_str();
  cs.argv = argv.data();
  cs.envp = envp;
  cs.in = inPipe ? fdOf(inPipe->r) : -1;
  cs.out = fdOf(outPipe->w);
  cs.err = fdOf(errPipe->w);
  cs.parent = ::getpid();
  cs.maxFd = openFileLimit();
  auto started = startChild(cs, in.Name, in.Dir);
  if (!started) {
    return std::unexpected(started.error());
  }
  pid_t pid = *started;

  ioState st;
  st.deadline = deadline;
  st.out = std::move(outPipe->r);
  st.err = std::move(errPipe->r);
  st.wake = std::move(wakePipe->r);
  outPipe->w.Close();
  errPipe->w.Close();
  if (inPipe) {
    inPipe->r.Close();
    st.in = std::move(inPipe->w);
    st.stdinData = in.Stdin;
    setNonBlocking(fdOf(st.in));
  }
  setNonBlocking(fdOf(st.out));
  setNonBlocking(fdOf(st.err));

  TaskGroup waiter("a program's exit waiter");
  try {
    waiter.Go([pid, fd = fdOf(wakePipe->w)] { awaitExit(pid, fd); });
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
  waiter.Join();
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
  if (st.over) {
    return std::unexpected(OutputTooLarge(in.Name));
  }
  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace brellox::execx
