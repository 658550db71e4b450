#pragma once
// Win32 helpers shared by the Windows sources: text conversion, system error texts, and the
// owner-only access list that stands for 0700 and 0600 where those bits mean nothing.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's message for a Win32 error code, without its trailing line break and full stop.
std::string SystemText(DWORD code);

// Appends one argument to a command line, separated by a space, quoted so that the C runtime's
// parser of the started program gives it back exactly: empty ones as "", backslashes doubled
// only where a quote follows them.
void AppendArg(std::wstring& cmd, std::wstring_view arg);

// CreateProcessW takes a command line of at most 32,767 UTF-16 units, its final NUL included, and
// reports a longer one as a file name that is too long. This says what is wrong instead.
inline constexpr size_t kMaxCommandLine = 32767;
[[nodiscard]] Result<void> CommandLineFits(std::wstring_view cmd);
// The command line CreateProcessW gets for exe (UTF-8) and args: each quoted by AppendArg.
std::wstring CommandLine(std::string_view exe, const std::vector<std::string>& args);

// An environment block for CreateProcessW: each entry, a NUL, and a final NUL.
[[nodiscard]] Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& env);

// "op path: message"; a missing file or folder keeps the identity of ErrNotExist.
Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code);

// Security attributes that give the current user (and the system itself) full control and no
// one else any access, not inherited from the parent folder: the meaning of 0700 and 0600.
// Null where they could not be built; creation then falls back to the inherited access list.
SECURITY_ATTRIBUTES* PrivateAttributes();

// Puts the owner-only access list on an existing file or folder.
[[nodiscard]] Result<void> MakePrivate(const std::filesystem::path& path);

// True when the permission bits grant nothing beyond the owner.
bool OwnerOnly(std::filesystem::perms perm);

}  // namespace brellox::win32
