#include <windows.h>

#include <io.h>

#include "nm/stream.h"

namespace brellox::nm {

namespace {

// Reads and writes go to the system handle behind the descriptor: no text-mode translation of
// the frames.
HANDLE osHandle(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

io::NativeHandle copyOf(int fd) {
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), osHandle(fd), GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return io::kNoHandle;
  }
  return reinterpret_cast<io::NativeHandle>(h);
}

}  // namespace

FdSource::FdSource(int fd) : f_(copyOf(fd), "/dev/stdin") {}

Result<size_t> FdSource::Read(std::span<char> buf) {
  return f_.Read(buf);
}

void FdSource::Close() {
  (void)f_.Close();
}

Result<void> FdSink::Write(std::string_view data) {
  auto r = io::WriteAll(reinterpret_cast<io::NativeHandle>(osHandle(fd_)), data);
  if (!r) {
    return std::unexpected(Error::Wrap("write /dev/stdout: ", r.error()));
  }
  return {};
}

}  // namespace brellox::nm
