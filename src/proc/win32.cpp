/*
 * Forwards the package's text conversions and error messages to the shared helpers in
 * brellox::win32.
 */
#include "proc/win32.h"

#include "base/win32.h"

namespace brellox::proc::win32 {

std::wstring Widen(std::string_view s) {
  return brellox::win32::Widen(s);
}

std::string Narrow(std::wstring_view s) {
  return brellox::win32::Narrow(s);
}

Error LastError(DWORD code) {
  return Error(brellox::win32::SystemText(code));
}

}  // namespace brellox::proc::win32
