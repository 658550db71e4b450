// The child the proc tests start. The first argument names what it does; it reports on its
// standard output, one line at a time, unbuffered.
// Modes: exit N, info, fd N, fds, echo, wait, stubborn, grandchild, tree SHAPE,
// supervise HELPER ARGS..., runner, hold DIR NAME COUNT.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "execx/execx.h"
#include "proc/child.h"
#include "proc/slots.h"

extern char** environ;

namespace {

void say(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void forever() {
  while (true) {
    ::pause();
  }
}

void onSignal(int sig) {
  const char* msg = sig == SIGINT ? "INT\n" : "TERM\n";
  ssize_t ignored = ::write(1, msg, std::strlen(msg));
  (void)ignored;
}

// Prints its folder, its arguments and its whole environment.
int info(int argc, char** argv) {
  char cwd[4096];
  say(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
  for (int i = 2; i < argc; i++) {
    say(std::string("arg=") + argv[i]);
  }
  for (char** e = environ; *e != nullptr; e++) {
    say(std::string("env=") + *e);
  }
  return 0;
}

int echo() {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      return 0;
    }
    if (::write(1, buf, static_cast<size_t>(n)) != n) {
      return 1;
    }
  }
}

// Ignores interrupt and terminate, saying which came; only a kill ends it.
int stubborn() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  say("ready");
  forever();
}

// Leaves a grandchild running and exits.
int grandchild() {
  pid_t pid = ::fork();
  if (pid < 0) {
    return 1;
  }
  if (pid == 0) {
    forever();
  }
  say(std::to_string(pid));
  return 0;
}

// Ignores interrupt and terminate in this process and the ones it forks after.
void ignoreStops() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
}

// Forks a process that runs until killed, holding standard output, and returns its id; the
// shape says how it leaves: "group" stays in the group, "setsid" starts a session of its own,
// "daemon" forks twice and detaches (the id is the grandchild's), "noterm" ignores interrupt
// and terminate. Ids arrive through a pipe so that the daemon's one is known too.
pid_t leaveBehind(const std::string& shape) {
  int p[2];
  if (::pipe(p) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    ::close(p[0]);
    if (shape == "setsid" || shape == "daemon") {
      ::setsid();
    }
    if (shape == "noterm") {
      ignoreStops();
    }
    if (shape == "daemon" && ::fork() != 0) {
      ::_exit(0);
    }
    pid_t self = ::getpid();
    ssize_t ignored = ::write(p[1], &self, sizeof self);
    (void)ignored;
    ::close(p[1]);
    forever();
  }
  ::close(p[1]);
  pid_t left = -1;
  if (::read(p[0], &left, sizeof left) != static_cast<ssize_t>(sizeof left)) {
    left = -1;
  }
  ::close(p[0]);
  return left;
}

// A process tree of the given shape: says "<own id> <left-behind id>" and runs until stopped.
int tree(const std::string& shape) {
  pid_t left = leaveBehind(shape);
  if (left < 0) {
    say("error fork");
    return 1;
  }
  if (shape == "noterm") {
    ignoreStops();
  }
  say(std::to_string(::getpid()) + " " + std::to_string(left));
  forever();
}

// Like the companion: starts a child of its own (args after "supervise"), passes on its first
// line after its own process id, to the file BRELLOX_PIDS names or else its output, and runs
// until killed.
int supervise(const char* helper, char** args, int n) {
  std::vector<std::string> rest(args, args + n);
  auto c = brellox::proc::Start(helper, rest, {}, "");
  if (!c) {
    say("error " + c.error().Text());
    return 1;
  }
  std::string line;
  char ch;
  while ((*c)->Stdout.Read(&ch, 1).value_or(0) == 1 && ch != '\n') {
    line += ch;
  }
  line = std::to_string(::getpid()) + " " + line + "\n";
  const char* to = std::getenv("BRELLOX_PIDS");
  int fd = to != nullptr ? ::open(to, O_WRONLY | O_CLOEXEC) : 1;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  forever();
}

// Like the companion: runs a program through the command runner that tells the file
// BRELLOX_PIDS its parent's (this one's) and its own process id, then runs until killed.
int runner() {
  auto r = brellox::execx::Run(
      brellox::Token(),
      {.Name = "/bin/sh", .Args = {"-c", "echo $PPID $$ > \"$BRELLOX_PIDS\"; exec sleep 1000"}});
  say(r ? "ended" : "error " + r.error().Text());
  return 1;
}

// Lists its open descriptors, one a line.
int fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    say("error opendir");
    return 1;
  }
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) {
      continue;
    }
    say(e->d_name);
  }
  ::closedir(d);
  return 0;
}

// Holds count slots of name until its input ends.
int hold(const char* dir, const char* name, int count) {
  brellox::proc::Slots slots{dir, 2};
  std::vector<brellox::proc::Lock> held;
  for (int i = 0; i < count; i++) {
    auto l = slots.Acquire(name);
    if (!l || !l->Acquired()) {
      say("not held");
      return 1;
    }
    held.push_back(std::move(*l));
  }
  say("held");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  }
  if (mode == "info") {
    return info(argc, argv);
  }
  if (mode == "fd" && argc > 2) {
    say(::fcntl(std::atoi(argv[2]), F_GETFD) < 0 ? "closed" : "open");
    return 0;
  }
  if (mode == "echo") {
    return echo();
  }
  if (mode == "wait") {
    say("ready");
    forever();
  }
  if (mode == "stubborn") {
    return stubborn();
  }
  if (mode == "grandchild") {
    return grandchild();
  }
  if (mode == "supervise" && argc > 3) {
    return supervise(argv[2], argv + 3, argc - 3);
  }
  if (mode == "tree" && argc > 2) {
    return tree(argv[2]);
  }
  if (mode == "runner") {
    return runner();
  }
  if (mode == "fds") {
    return fds();
  }
  if (mode == "hold" && argc > 4) {
    return hold(argv[2], argv[3], std::atoi(argv[4]));
  }
  say("unknown mode");
  return 2;
}
