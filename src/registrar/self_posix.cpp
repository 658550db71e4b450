/*
 * Finds the path of the running executable, asking dyld on Apple systems and following the
 * /proc/self/exe link elsewhere.
 */
#include <cerrno>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <string>
#endif

#include "base/files.h"
#include "registrar/registrar.h"

namespace brellox::registrar {

Result<fs::path> runningProgram() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Without a buffer, the call only stores the length it needs, terminating null included, in
  // size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Fail("could not find the running program");
  }
  return fs::path(buf.c_str());
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(PathError("readlink", "/proc/self/exe", ec));
  }
  return self;
#endif
}

}  // namespace brellox::registrar
