#include <windows.h>

#include <io.h>

#include <chrono>

#include "base/win32.h"
#include "nm/stream.h"

namespace brellox::nm {

namespace {
HANDLE osHandle(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}
}  // namespace

// Reads go to the system handle behind the descriptor: no text-mode translation of the frames.
FdSource::FdSource(int fd) : fd_(fd) {}

FdSource::~FdSource() = default;

void FdSource::Close() {
  std::unique_lock lk(mu_);
  if (closed_.exchange(true)) {
    return;
  }
  // A reader between its check and its read has no read to cancel yet: try again while it is
  // still inside Read, for a bounded time. The companion ends soon after a close in any case.
  for (int attempt = 0; reader_ != nullptr && attempt < 50; attempt++) {
    if (CancelSynchronousIo(reader_)) {
      return;
    }
    left_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

Result<size_t> FdSource::Read(std::span<char> buf) {
  static const Error kClosed("read /dev/stdin: file already closed");
  HANDLE thread = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      return std::unexpected(kClosed);
    }
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    reader_ = thread;
  }
  DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
  DWORD got = 0;
  BOOL ok = ReadFile(osHandle(fd_), buf.data(), want, &got, nullptr);
  DWORD err = ok ? 0 : GetLastError();
  {
    std::lock_guard lk(mu_);
    reader_ = nullptr;
    if (thread != nullptr) {
      CloseHandle(thread);
    }
  }
  left_.notify_all();
  if (closed_) {
    return std::unexpected(kClosed);
  }
  if (!ok) {
    // The writer closing its end is the end of input on a pipe.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      return 0;
    }
    return std::unexpected(Error("read /dev/stdin: " + win32::SystemText(err)));
  }
  return static_cast<size_t>(got);
}

Result<void> FdSink::Write(std::string_view data) {
  HANDLE h = osHandle(fd_);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) {
      return std::unexpected(Error("write /dev/stdout: " + win32::SystemText(GetLastError())));
    }
    data.remove_prefix(wrote);
  }
  return {};
}

}  // namespace brellox::nm
