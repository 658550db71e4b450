#pragma once
// Small Win32 helpers shared by the Windows sources of this package.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::proc::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's message for a Win32 error code, without its trailing line break.
Error LastError(DWORD code);

}  // namespace brellox::proc::win32
