#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nm/stream.h"

namespace brellox::nm {

FdSource::FdSource(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
}

FdSource::~FdSource() {
  for (int fd : wake_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void FdSource::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) {
    return;
  }
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

Result<size_t> FdSource::Read(std::span<char> buf) {
  static const Error kClosed("read /dev/stdin: file already closed");
  while (true) {
    if (closed_) {
      return std::unexpected(kClosed);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error(std::string("poll: ") + std::strerror(errno)));
    }
    if (closed_ || (fds[1].revents & POLLIN) != 0) {
      return std::unexpected(kClosed);
    }
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::unexpected(Error(std::string("read /dev/stdin: ") + std::strerror(errno)));
    }
    return static_cast<size_t>(r);
  }
}

Result<void> FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error(std::string("write /dev/stdout: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brellox::nm
