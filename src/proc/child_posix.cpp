// Children on POSIX: fork and exec under a small reaper process, in a process group of their own.
//
// fork/exec rather than posix_spawn: the child must join a new process group, take the
// parent-death signal, check that its parent is still there, reset its signal mask and close
// every inherited descriptor before it runs the CLI, and posix_spawn offers no way to do the
// middle two. Between fork and exec the child only makes async-signal-safe calls.
//
// Why a reaper. A group kill misses whatever left the group (setsid, a double-forked daemon),
// and a parent-death signal reaches only the direct child, so neither holds the tree when the
// companion is killed. Each CLI therefore runs under a reaper forked from the companion: on
// Linux it marks itself a child subreaper, so every orphan of the tree is re-parented to it
// rather than to init, and it takes a parent-death signal it can catch. When the CLI exits, when
// the companion asks, or when the companion dies by any means, it kills and reaps every process
// it has until none is left, and only then exits. The alternatives were weighed: a cgroup kills
// a tree exactly but needs a delegated, writable hierarchy that many sessions and containers do
// not offer; a PID namespace needs unprivileged user namespaces, which distributions often turn
// off, and it would wrap the CLIs in a namespace of ours under which codex's own sandbox
// (namespaces, landlock) may fail to set itself up. The reaper needs no privilege and changes
// nothing the CLI sees but its parent. It stays a fork of the companion and never execs, so it
// makes only async-signal-safe calls. Elsewhere (macOS) it ends the CLI's group as before.
//
// The reaper holds the write end of a status pipe: it writes the CLI's exit there, ends the
// tree, and exits, and the pipe's hang-up tells readers of the CLI's output that nothing is left
// that could still write, so a run ends with its CLI even if something outside held the pipe.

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

#include "base/leak.h"
#include "proc/child.h"

namespace brellox::proc {

struct Child::Os {
  pid_t pid = 0;    // the reaper
  int status = -1;  // read end of the reaper's status pipe
  std::mutex mu;    // guards reaped against signals sent to a recycled process id
  bool reaped = false;
};

namespace {

// The companion's requests to the reaper, one per stop level; the last is also the reaper's
// parent-death signal.
constexpr int kAskInterrupt = SIGINT;
constexpr int kAskTerminate = SIGTERM;
constexpr int kAskKill = SIGUSR1;

// What the reaper and the CLI's child report through the start pipe.
enum Stage : int { kStarted = 0, kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct Report {
  int stage;
  int err;  // errno; for kStarted the CLI's process id
};

// The CLI's end, as the reaper saw it in waitid.
struct ExitRecord {
  int code;    // si_code: CLD_EXITED, CLD_KILLED, CLD_DUMPED
  int status;  // si_status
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
  pid_t reaper;
  pid_t pid;
  int in;
  int out;
  int err;
  int status;
};

void report(int fd, Stage stage, int err) {
  Report r{stage, err};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
}

[[noreturn]] void childFail(int reportFd, Stage stage, int err) {
  report(reportFd, stage, err);
  ::_exit(127);
}

// Everything from fd up is closed.
void closeFrom(int fd, int maxFd) {
#if defined(__linux__)
  if (::syscall(SYS_close_range, static_cast<unsigned>(fd), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (; fd < maxFd; fd++) {
    ::close(fd);
  }
}

void defaultSignals() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
}

// Runs in the CLI's process, forked from the reaper; it finds its standard streams on 0 to 2
// and the start pipe on 3, and nothing else.
[[noreturn]] void cliMain(const Prepared& p, pid_t reaper) {
  const int rep = 3;
  if (::setpgid(0, 0) != 0) {
    childFail(rep, kStageSetup, errno);
  }
#if defined(__linux__)
  // Should the reaper itself be killed, the CLI goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    childFail(rep, kStageSetup, errno);
  }
  if (::getppid() != reaper) {
    ::_exit(127);
  }
#else
  (void)reaper;
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) {
    childFail(rep, kStageChdir, errno);
  }
  ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
  childFail(rep, kStageExec, errno);
}

#if defined(__linux__)
// Sends sig to every child of the reaper: the CLI while it lives, and every orphan of its tree,
// which the subreaper mark brought here; members of the group skip, unless all is set, since the
// group signal reached them. Zombies among them cannot be recycled before the reaper reaps them,
// so each id is still the process it names.
void signalChildren(int sig, pid_t group, bool all) {
  char path[64] = "/proc/self/task/";
  char num[16];
  int len = 0;
  for (pid_t v = ::getpid(); v > 0; v /= 10) {
    num[len++] = static_cast<char>('0' + v % 10);
  }
  size_t at = std::strlen(path);
  while (len > 0) {
    path[at++] = num[--len];
  }
  std::memcpy(path + at, "/children", 10);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char buf[4096];
  long pid = 0;
  bool inNumber = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        inNumber = true;
        continue;
      }
      if (inNumber && (all || ::getpgid(static_cast<pid_t>(pid)) != group)) {
        ::kill(static_cast<pid_t>(pid), sig);
      }
      pid = 0;
      inNumber = false;
    }
  }
  if (inNumber && (all || ::getpgid(static_cast<pid_t>(pid)) != group)) {
    ::kill(static_cast<pid_t>(pid), sig);
  }
  ::close(fd);
}
#else
void signalChildren(int, pid_t, bool) {}
#endif

// Kills the CLI's group and every process the reaper has, over and over as orphans arrive,
// until it has reaped them all. Notes the CLI's end in rec if it was not known yet.
void endTree(pid_t cli, ExitRecord& rec, bool& known) {
  ::kill(-cli, SIGKILL);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return;  // no child left
    }
    if (r == 0) {
      signalChildren(SIGKILL, cli, true);
      r = ::waitpid(-1, &status, 0);
      if (r < 0 && errno != EINTR) {
        return;
      }
    }
    if (r == cli && !known) {
      known = true;
      if (WIFEXITED(status)) {
        rec = {CLD_EXITED, WEXITSTATUS(status)};
      } else {
        rec = {WCOREDUMP(status) ? CLD_DUMPED : CLD_KILLED, WTERMSIG(status)};
      }
    }
  }
}

// The reaper: forked from the companion, it never execs. It finds the CLI's three streams on 0
// to 2, the start pipe on 3 and the status pipe on 4.
[[noreturn]] void reaperMain(const Prepared& p) {
  const int rep = 3;
  const int statusFd = 4;
  // Requests and the CLI's end arrive as signals, taken in order by sigwaitinfo; blocked from
  // here on, so none is lost before the loop.
  sigset_t asks;
  sigemptyset(&asks);
  for (int sig : {SIGCHLD, kAskInterrupt, kAskTerminate, kAskKill}) {
    sigaddset(&asks, sig);
  }
  ::sigprocmask(SIG_SETMASK, &asks, nullptr);
  // Away from the companion's group, so a terminal's signals meant for it do not come here.
  if (::setpgid(0, 0) != 0) {
    childFail(rep, kStageSetup, errno);
  }
#if defined(__linux__)
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, kAskKill) != 0) {
    childFail(rep, kStageSetup, errno);
  }
  // If the companion died before the line above, nobody would send the signal any more.
  if (::getppid() != p.parent) {
    ::_exit(127);
  }
#endif
  pid_t self = ::getpid();
  // vfork: the reaper is single-threaded and waits anyway until the CLI has exec'd, and copying
  // the companion's page tables a second time would double the start cost.
  pid_t cli = ::vfork();
  if (cli < 0) {
    childFail(rep, kStageSetup, errno);
  }
  if (cli == 0) {
    ::close(statusFd);  // a descriptor of the CLI's only; the reaper's stays
    cliMain(p, self);
  }
  // Both sides set the group, so a signal to it cannot arrive before it exists.
  ::setpgid(cli, cli);
  report(rep, kStarted, cli);
  ::close(rep);
  // The reaper keeps none of the CLI's streams: its output ends when the tree does.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; fd++) {
      ::dup2(null, fd);
    }
    if (null > 2) {
      ::close(null);
    }
  }

  ExitRecord rec{CLD_KILLED, SIGKILL};
  bool known = false;
  while (!known) {
    siginfo_t si;
    int sig = ::sigwaitinfo(&asks, &si);
    if (sig == kAskInterrupt) {
      ::kill(-cli, SIGINT);
    } else if (sig == kAskTerminate) {
      ::kill(-cli, SIGTERM);
      signalChildren(SIGTERM, cli, false);
    } else if (sig == kAskKill) {
      break;
    }
    // Orphans that end are reaped as they go; the CLI is only looked at, so its group id stays
    // ours until the tree is gone.
    while (true) {
      siginfo_t w;
      std::memset(&w, 0, sizeof w);
      if (::waitid(P_ALL, 0, &w, WEXITED | WNOHANG | WNOWAIT) != 0 || w.si_pid == 0) {
        break;
      }
      if (w.si_pid == cli) {
        rec = {w.si_code, w.si_status};
        known = true;
        break;
      }
      int status;
      ::waitpid(w.si_pid, &status, 0);
    }
  }
  endTree(cli, rec, known);
  ssize_t ignored = ::write(statusFd, &rec, sizeof rec);
  (void)ignored;
  ::_exit(0);
}

// Runs in the forked reaper first: puts the CLI's streams on 0 to 2, the start pipe on 3 and
// the status pipe on 4, and closes everything else of the companion's (its browser pipes, lock
// files, sockets).
[[noreturn]] void forkedMain(const Prepared& p, int in, int out, int err, int rep, int status) {
  // Lift the five descriptors above 4 first, so the moves onto 0 to 4 cannot overwrite one.
  int fds[5] = {in, out, err, rep, status};
  for (int& fd : fds) {
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (lifted < 0) {
      childFail(rep, kStageSetup, errno);
    }
    fd = lifted;
  }
  for (int target = 0; target < 5; target++) {
    if (::dup2(fds[target], target) < 0) {
      childFail(fds[3], kStageSetup, errno);
    }
  }
  // The start pipe closes on exec, so its end tells the companion the CLI runs.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  closeFrom(5, p.maxFd);
  defaultSignals();
  reaperMain(p);
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

Result<void> makePipe(int fds[2]) {
  auto p = io::NewPipe();
  if (!p) {
    return std::unexpected(p.error());
  }
  fds[0] = static_cast<int>(p->r.Release());
  fds[1] = static_cast<int>(p->w.Release());
  return {};
}

Result<Spawned> spawn(const Prepared& p) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int rep[2] = {-1, -1};
  int st[2] = {-1, -1};
  for (int* fds : {in, out, err, rep, st}) {
    auto r = makePipe(fds);
    if (!r) {
      closeAll({in[0], in[1], out[0], out[1], err[0], err[1], rep[0], rep[1], st[0], st[1]});
      return std::unexpected(r.error());
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll({in[0], in[1], out[0], out[1], err[0], err[1], rep[0], rep[1], st[0], st[1]});
    return Failf("fork/exec {}: {}", p.exe, std::strerror(e));
  }
  if (pid == 0) {
    forkedMain(p, in[0], out[1], err[1], rep[1], st[1]);
  }
  closeAll({in[0], out[1], err[1], rep[1], st[1]});
  // The reaper reports the CLI's process id; a failure of either comes after it or instead of
  // it; the end of the pipe means the CLI runs its program.
  pid_t cli = 0;
  Report failed{kStarted, 0};
  while (true) {
    Report r{};
    ssize_t n = ::read(rep[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (n != static_cast<ssize_t>(sizeof r)) {
      failed = {kStageSetup, 0};
      break;
    }
    if (r.stage == kStarted) {
      cli = r.err;
    } else {
      failed = r;
    }
  }
  ::close(rep[0]);
  if (failed.stage == kStarted && cli > 0) {
    return Spawned{pid, cli, in[1], out[0], err[0], st[0]};
  }
  closeAll({in[1], out[0], err[0], st[0]});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed.stage == kStageChdir) {
    return Failf("chdir {}: {}", p.dir, std::strerror(failed.err));
  }
  if (failed.stage == kStageExec || failed.err != 0) {
    return Failf("fork/exec {}: {}", p.exe, std::strerror(failed.err));
  }
  return Failf("fork/exec {}: child setup failed", p.exe);
}

#if defined(__linux__)
// The parent-death signal follows the thread that forked, not the process: a child forked on a
// request's task would be killed when that task ends. Every fork happens on this one thread,
// which lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner& s = Leak<Spawner>();  // never destroyed, like the thread it runs
    return s;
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
  friend Spawner& brellox::Leak<Spawner>();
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
  if (os->status >= 0) {
    ::close(os->status);
  }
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
  os->pid = s->reaper;
  os->status = s->status;
  auto c = std::make_shared<Child>(std::move(os), s->pid, s->in, s->out, s->err);
  c->Stdout.EndWhenGone(s->status);
  c->Stderr.EndWhenGone(s->status);
  return c;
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
  // The reaper passes interrupt and terminate on to the CLI's group (terminate also to what left
  // it) and answers a kill by ending the whole tree.
  static constexpr int kAsks[] = {kAskInterrupt, kAskTerminate, kAskKill};
  if (level < kInterrupt || level > kKill) {
    return;
  }
  std::lock_guard lk(os_->mu);
  if (os_->reaped) {
    return;
  }
  ::kill(os_->pid, kAsks[level]);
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
  // Wait for the reaper without reaping it: while it is a zombie its process id cannot be handed
  // to another process, so a late stop level still reaches only ours. It exits once the CLI has
  // and the tree is gone, leaving the CLI's end in the status pipe.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(os_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return Failf("wait: {}", std::strerror(errno));
    }
  }
  ExitRecord rec{info.si_code, info.si_status};
  ssize_t n;
  do {
    n = ::read(os_->status, &rec, sizeof rec);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof rec)) {
    // The reaper itself was killed before it could tell: its own end is the best account.
    rec = {info.si_code, info.si_status};
  }
  if (rec.code == CLD_EXITED && rec.status == 0) {
    return {};
  }
  auto st = std::make_shared<ExitStatus>();
  std::string text;
  if (rec.code == CLD_EXITED) {
    st->Code = rec.status;
    text = fmt::format("exit status {}", rec.status);
  } else {
    st->Signal = rec.status;
    text = "signal: " + signalName(rec.status);
    if (rec.code == CLD_DUMPED) {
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
