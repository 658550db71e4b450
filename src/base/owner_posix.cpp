// Which process made a temporary. Linux reads the start time (clock ticks since boot) from
// /proc; macOS asks the kernel's process table; elsewhere only the process id is known, and a
// process with that id counts as the maker.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/owner.h"

namespace brellox {

namespace {

#if defined(__linux__)
// Field 22 of /proc/PID/stat; none when there is no such process or /proc cannot tell.
std::optional<uint64_t> startOf(uint64_t pid, bool& known) {
  known = true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) {
    known = ::access("/proc/self/stat", R_OK) == 0;
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces or ")" itself.
  auto close = text.rfind(')');
  if (close == std::string::npos) {
    known = false;
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; i++) {
    if (i == 22) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      known = ec == std::errc() && end == f.data() + f.size();
      return known ? std::optional<uint64_t>(v) : std::nullopt;
    }
  }
  known = false;
  return std::nullopt;
}
#elif defined(__APPLE__)
std::optional<uint64_t> startOf(uint64_t pid, bool& known) {
  known = true;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info{};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0) {
    known = false;
    return std::nullopt;
  }
  if (size == 0) {
    return std::nullopt;
  }
  const auto& tv = info.kp_proc.p_starttime;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}
#else
std::optional<uint64_t> startOf(uint64_t, bool& known) {
  known = false;
  return std::nullopt;
}
#endif

// The inode of the process-id namespace, from the link "pid:[N]"; 0 when not known.
uint64_t spaceOfSelf() {
#if defined(__linux__)
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) {
    return 0;
  }
  std::string_view s(buf, static_cast<size_t>(n));
  auto open = s.find('[');
  uint64_t v = 0;
  if (open == std::string_view::npos ||
      std::from_chars(s.data() + open + 1, s.data() + s.size(), v).ec != std::errc()) {
    return 0;
  }
  return v;
#else
  return 0;
#endif
}

}  // namespace

bool ownedByUser(const fs::path& entry) {
  struct stat st;
  return ::lstat(entry.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Computed again in a child forked without exec, which would otherwise carry its parent's.
const Owner& SelfOwner() {
  thread_local Owner self;
  const auto pid = static_cast<uint64_t>(::getpid());
  if (self.Pid != pid) {
    Owner o{pid, 0, spaceOfSelf()};
    bool known = false;
    if (auto s = startOf(o.Pid, known)) {
      o.Start = *s;
    }
    self = o;
  }
  return self;
}

bool OwnerRunning(const Owner& o) {
  bool known = false;
  auto start = startOf(o.Pid, known);
  if (known) {
    return start && (o.Start == 0 || *start == o.Start);
  }
  // Only the id: a process with it is taken for the maker.
  return ::kill(static_cast<pid_t>(o.Pid), 0) == 0 || errno == EPERM;
}

}  // namespace brellox
