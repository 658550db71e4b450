// Children on POSIX: fork and exec in a process group of their own.
//
// fork/exec rather than posix_spawn: the child must join a new process group, take the
// parent-death signal, check that its parent is still there, reset its signal mask and close
// every inherited descriptor before it runs the CLI, and posix_spawn offers no way to do the
// middle two. Between fork and exec the child only makes async-signal-safe calls.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "proc/child.h"

namespace brellox::proc {

struct Child::Os {
  pid_t pid = 0;
  std::mutex mu;  // guards reaped against signals sent to a recycled process id
  bool reaped = false;
};

namespace {

// What the child reports through the exec pipe when it cannot run the program.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct Report {
  int stage;
  int err;
};

struct Prepared {
  std::string exe;
  std::string dir;
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t parent = 0;
  int maxFd = 0;
};

struct Spawned {
  pid_t pid;
  int in;
  int out;
  int err;
};

[[noreturn]] void childFail(int reportFd, Stage stage, int err) {
  Report r{stage, err};
  ssize_t ignored = ::write(reportFd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child; only async-signal-safe calls from here on.
[[noreturn]] void childMain(const Prepared& p, int in, int out, int err, int report) {
  // Lift the four descriptors above 3 first, so the moves onto 0 to 3 cannot overwrite one.
  int fds[4] = {in, out, err, report};
  for (int& fd : fds) {
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    if (lifted < 0) {
      childFail(report, kStageSetup, errno);
    }
    fd = lifted;
  }
  report = fds[3];
  for (int target = 0; target < 4; target++) {
    if (::dup2(fds[target], target) < 0) {
      childFail(report, kStageSetup, errno);
    }
  }
  report = 3;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  // Nothing else of the companion's reaches the CLI: not its browser pipes, not a lock file.
#if defined(__linux__)
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 4; fd < p.maxFd; fd++) {
      ::close(fd);
    }
  }
  // The companion may block or ignore signals; the CLI starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (::setpgid(0, 0) != 0) {
    childFail(report, kStageSetup, errno);
  }
#if defined(__linux__)
  // Bound to the companion's life. If the companion died before this line, nobody would send
  // the signal any more: the reparented child notices and goes.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    childFail(report, kStageSetup, errno);
  }
  if (::getppid() != p.parent) {
    ::_exit(127);
  }
#endif
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) {
    childFail(report, kStageChdir, errno);
  }
  ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
  childFail(report, kStageExec, errno);
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

Result<void> makePipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Failf("pipe: {}", std::strerror(errno));
  }
#else
  if (::pipe(fds) != 0) {
    return Failf("pipe: {}", std::strerror(errno));
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

Result<Spawned> spawn(const Prepared& p) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int rep[2] = {-1, -1};
  for (int* fds : {in, out, err, rep}) {
    auto r = makePipe(fds);
    if (!r) {
      closeAll({in[0], in[1], out[0], out[1], err[0], err[1], rep[0], rep[1]});
      return std::unexpected(r.error());
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll({in[0], in[1], out[0], out[1], err[0], err[1], rep[0], rep[1]});
    return Failf("fork/exec {}: {}", p.exe, std::strerror(e));
  }
  if (pid == 0) {
    childMain(p, in[0], out[1], err[1], rep[1]);
  }
  closeAll({in[0], out[1], err[1], rep[1]});
  Report r{};
  ssize_t n;
  do {
    n = ::read(rep[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(rep[0]);
  if (n == 0) {
    return Spawned{pid, in[1], out[0], err[0]};
  }
  closeAll({in[1], out[0], err[0]});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    return Failf("fork/exec {}: child setup failed", p.exe);
  }
  if (r.stage == kStageChdir) {
    return Failf("chdir {}: {}", p.dir, std::strerror(r.err));
  }
  return Failf("fork/exec {}: {}", p.exe, std::strerror(r.err));
}

#if defined(__linux__)
// The parent-death signal follows the thread that forked, not the process: a child forked on a
// request's task would be killed when that task ends. Every fork happens on this one thread,
// which lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static auto* s = new Spawner();  // never destroyed, like the thread it runs
    return *s;
  }

  Result<Spawned> Run(const Prepared& p) {
    std::packaged_task<Result<Spawned>()> task([&p] { return spawn(p); });
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(&task);
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    while (true) {
      std::packaged_task<Result<Spawned>()>* task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        task = queue_.front();
        queue_.pop_front();
      }
      (*task)();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<Spawned>()>*> queue_;
};
#endif

}  // namespace

void Child::OsDelete::operator()(Os* os) const {
  delete os;
}

Result<std::shared_ptr<Child>> Start(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& dir) {
  Prepared p;
  p.exe = exe;
  p.dir = dir;
  p.argStore.reserve(args.size() + 1);
  p.argStore.push_back(exe);
  p.argStore.insert(p.argStore.end(), args.begin(), args.end());
  p.envStore = env;
  for (auto& a : p.argStore) {
    p.argv.push_back(a.data());
  }
  p.argv.push_back(nullptr);
  for (auto& e : p.envStore) {
    p.envp.push_back(e.data());
  }
  p.envp.push_back(nullptr);
  p.parent = ::getpid();
  struct rlimit rl;
  p.maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < (1U << 20)) {
    p.maxFd = static_cast<int>(rl.rlim_cur);
  }
#if defined(__linux__)
  auto s = Spawner::Get().Run(p);
#else
  auto s = spawn(p);
#endif
  if (!s) {
    return std::unexpected(s.error());
  }
  Child::OsPtr os(new Child::Os());
  os->pid = s->pid;
  return std::make_shared<Child>(std::move(os), s->pid, s->in, s->out, s->err);
}

Child::~Child() {
  if (waitStarted_.exchange(true)) {
    return;
  }
  // Dropped without a wait: end its tree rather than leave a CLI running unsupervised.
  signalGroup(kKill);
  int status = 0;
  while (::waitpid(os_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::signalGroup(int level) {
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGKILL};
  if (level < kInterrupt || level > kKill) {
    return;
  }
  int sig = kSignals[level];
  std::lock_guard lk(os_->mu);
  if (os_->reaped) {
    return;
  }
  if (::kill(-os_->pid, sig) != 0 && errno == ESRCH) {
    ::kill(os_->pid, sig);
  }
}

namespace {
std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGKILL:
      return "killed";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    default:
      return fmt::format("signal {}", sig);
  }
}
}  // namespace

Result<void> Child::waitExit() {
  // Wait without reaping: while the child is a zombie its process id, and with it the group's,
  // cannot be handed to another process, so the kill of the leftovers hits only ours.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(os_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return Failf("wait: {}", std::strerror(errno));
    }
  }
  if (info.si_code == CLD_EXITED && info.si_status == 0) {
    return {};
  }
  auto st = std::make_shared<ExitStatus>();
  std::string text;
  if (info.si_code == CLD_EXITED) {
    st->Code = info.si_status;
    text = fmt::format("exit status {}", info.si_status);
  } else {
    st->Signal = info.si_status;
    text = "signal: " + signalName(info.si_status);
    if (info.si_code == CLD_DUMPED) {
      text += " (core dumped)";
    }
  }
  return std::unexpected(Error::WithPayload(std::move(text), std::move(st)));
}

void Child::release() {
  std::lock_guard lk(os_->mu);
  int status = 0;
  while (::waitpid(os_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  os_->reaped = true;
}

}  // namespace brellox::proc
