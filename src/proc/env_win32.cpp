#include <windows.h>

#include "proc/env.h"
#include "proc/win32.h"

namespace brellox::proc::os {

// Names are looked up without regard to letter case, as Windows does.
std::optional<std::string> lookupEnv(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    return std::nullopt;
  }
  std::wstring value(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (got == 0 || got >= need) {
    return std::nullopt;
  }
  value.resize(got);
  return win32::Narrow(value);
}

}  // namespace brellox::proc::os
