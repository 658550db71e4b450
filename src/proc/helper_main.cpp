// The child the proc tests start. The first argument names what it does; it reports on its
// standard output, one line at a time, unbuffered.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Like the companion: starts a child of its own, says its process id, and runs until killed.
int supervise(const char* helper) {
  auto c = brellox::proc::Start(helper, {"wait-int"}, {}, "");
  if (!c) {
    say("error " + c.error().Text());
    return 1;
  }
  // Its child is up and done writing before anyone hears of it.
  char ch;
  while ((*c)->Stdout.Read(&ch, 1).value_or(0) == 1 && ch != '\n') {
  }
  say(std::to_string((*c)->Cmd.Pid));
  forever();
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
  if (mode == "wait-int") {
    say("ready");
    forever();
  }
  if (mode == "stubborn") {
    return stubborn();
  }
  if (mode == "grandchild") {
    return grandchild();
  }
  if (mode == "supervise" && argc > 2) {
    return supervise(argv[2]);
  }
  if (mode == "hold" && argc > 4) {
    return hold(argv[2], argv[3], std::atoi(argv[4]));
  }
  say("unknown mode");
  return 2;
}
