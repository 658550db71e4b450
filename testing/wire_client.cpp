#include "testing/wire_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace brellox::testing {

namespace {
using steady = std::chrono::steady_clock;

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

int remainingMs(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 ||
      ::pipe2(perr, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto a = cstrings(argv);
  auto e = cstrings(env);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  if (rc != 0) {
    throw std::runtime_error("spawn " + program + " failed");
  }
  in = pin[1];
  out = pout[0];
  err = perr[0];
  return pid;
}
}  // namespace

WireClient::WireClient(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(program, args, env, in_, out_, err_);
}

WireClient::~WireClient() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void WireClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // the program has gone; the test sees it in what it reads
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WireClient::Send(const json& message) {
  std::string payload = MarshalWire(message);
  auto n = static_cast<uint32_t>(payload.size());
  std::string hdr{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
  SendRaw(hdr + payload);
}

bool WireClient::readExact(char* p, size_t n, steady::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    pollfd pfd{out_, POLLIN, 0};
    int r = ::poll(&pfd, 1, remainingMs(deadline));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    ssize_t k = ::read(out_, p + got, n - got);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    got += static_cast<size_t>(k);
  }
  return true;
}

std::optional<std::string> WireClient::ReadFrame(std::chrono::milliseconds limit) {
  auto deadline = steady::now() + limit;
  unsigned char hdr[4];
  if (!readExact(reinterpret_cast<char*>(hdr), 4, deadline)) {
    return std::nullopt;
  }
  size_t n = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | size_t{hdr[3]} << 24;
  std::string payload(n, '\0');
  if (!readExact(payload.data(), n, deadline)) {
    return std::nullopt;
  }
  return payload;
}

json WireClient::Read(std::chrono::milliseconds limit) {
  auto f = ReadFrame(limit);
  if (!f) {
    return json::object();
  }
  return json::parse(*f);
}

void WireClient::CloseInput() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

void WireClient::Signal(int sig) {
  ::kill(pid_, sig);
}

std::optional<int> WireClient::Wait(std::chrono::milliseconds limit) {
  if (status_) {
    return status_;
  }
  auto deadline = steady::now() + limit;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      break;
    }
    if (steady::now() >= deadline) {
      if (pidfd >= 0) {
        ::close(pidfd);
      }
      return std::nullopt;
    }
    // The process descriptor becomes readable when the process ends.
    pollfd pfd{pidfd, POLLIN, 0};
    ::poll(&pfd, 1, pidfd >= 0 ? remainingMs(deadline) : std::min(remainingMs(deadline), 20));
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return status_;
}

std::string WireClient::Stdout() {
  std::string out;
  auto deadline = steady::now() + std::chrono::seconds(20);
  while (true) {
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) {
      break;
    }
    char buf[4096];
    ssize_t k = ::read(out_, buf, sizeof buf);
    if (k <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string WireClient::Stderr() {
  auto deadline = steady::now() + std::chrono::seconds(2);
  while (true) {
    pollfd pfd{err_, POLLIN, 0};
    if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) {
      break;
    }
    char buf[4096];
    ssize_t k = ::read(err_, buf, sizeof buf);
    if (k <= 0) {
      break;
    }
    stderr_.append(buf, static_cast<size_t>(k));
  }
  return stderr_;
}

std::vector<std::string> TestEnv(const std::string& dir, const std::string& pathFront) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (!pathFront.empty()) {
    path = pathFront + ":" + path;
  }
  return {"HOME=" + dir, "LOCALAPPDATA=" + dir + "/AppData/Local", "PATH=" + path, "TMPDIR=" + dir};
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  WireClient c(program, args, env);
  c.CloseInput();
  RunResult r;
  r.out = c.Stdout();
  r.code = c.Wait(std::chrono::seconds(60)).value_or(-1000);
  r.err = c.Stderr();
  return r;
}

}  // namespace brellox::testing
