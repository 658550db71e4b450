#include <windows.h>

#include "base/env.h"
#include "base/win32.h"

namespace brellox {

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    return std::nullopt;
  }
  std::wstring value(need, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  // Zero is also the length of a variable set to nothing.
  if ((got == 0 && GetLastError() != ERROR_SUCCESS) || got >= need) {
    return std::nullopt;
  }
  value.resize(got);
  return win32::Narrow(value);
}

}  // namespace brellox
