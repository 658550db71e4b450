/*
 * Reads go through a close-on-exec duplicate of the descriptor, so closing the source leaves the
 * caller's own open; writes use the sink's descriptor directly.
 */
#include <fcntl.h>

#include "nm/stream.h"

namespace brellox::nm {

FdSource::FdSource(int fd) : f_(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "/dev/stdin") {}

Result<size_t> FdSource::Read(std::span<char> buf) {
  return f_.Read(buf);
}

void FdSource::Close() {
  (void)f_.Close();
}

Result<void> FdSink::Write(std::string_view data) {
  auto r = io::WriteAll(fd_, data);
  if (!r) {
    return std::unexpected(Error::Wrap("write /dev/stdout: ", r.error()));
  }
  return {};
}

}  // namespace brellox::nm
