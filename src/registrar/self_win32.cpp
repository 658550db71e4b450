/*
 * Asks Windows for the running program's path, growing the buffer until the path fits.
 */
#include <windows.h>

#include <string>

#include "registrar/registrar.h"

namespace brellox::registrar {

Result<fs::path> runningProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Failf("could not find the running program: error {}", GetLastError());
    }
    // A cut-off path returns the full buffer size, so only a smaller count is complete.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace brellox::registrar
