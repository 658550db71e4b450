#include "base/win32.h"

#include <sddl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"

namespace brellox::win32 {

std::wstring Widen(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) {
    return {};
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string SystemText(DWORD code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&msg), 0,
      nullptr);
  if (n == 0 || msg == nullptr) {
    return fmt::format("Windows error {}", code);
  }
  std::wstring_view text(msg, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string out = Narrow(text);
  LocalFree(msg);
  return out;
}

void AppendArg(std::wstring& cmd, std::wstring_view arg) {
  if (!cmd.empty()) {
    cmd += L' ';
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    cmd += c;
    slashes = 0;
  }
  // The closing quote follows the trailing ones.
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

std::wstring CommandLine(std::string_view exe, const std::vector<std::string>& args) {
  std::wstring cmd;
  AppendArg(cmd, Widen(exe));
  for (const auto& a : args) {
    AppendArg(cmd, Widen(a));
  }
  return cmd;
}

Result<void> CommandLineFits(std::wstring_view cmd) {
  if (cmd.size() < kMaxCommandLine) {
    return {};
  }
  return std::unexpected(
      Error(fmt::format("the command line is {} characters long, and Windows takes at most {}",
                        cmd.size(), kMaxCommandLine - 1)));
}

Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), SystemText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::WrapText(text, ErrNotExist());
  }
  return Error(text);
}

namespace {

// "D:P" protects the list from the parent's entries; each entry is inherited by what is created
// inside a folder.
std::wstring privateSDDL() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buf = std::make_unique<char[]>(size);
  std::wstring sddl;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.get());
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
      sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")(A;OICI;FA;;;SY)";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

struct privateSecurity {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
};

const privateSecurity& security() {
  // Built once and kept for the life of the process.
  static privateSecurity* s = [] {
    auto* p = new privateSecurity();
    std::wstring sddl = privateSDDL();
    if (!sddl.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &p->sd, nullptr)) {
      p->sa.nLength = sizeof p->sa;
      p->sa.lpSecurityDescriptor = p->sd;
      p->sa.bInheritHandle = FALSE;
    }
    return p;
  }();
  return *s;
}

}  // namespace

SECURITY_ATTRIBUTES* PrivateAttributes() {
  const privateSecurity& s = security();
  return s.sd == nullptr ? nullptr : const_cast<SECURITY_ATTRIBUTES*>(&s.sa);
}

Result<void> MakePrivate(const std::filesystem::path& path) {
  const privateSecurity& s = security();
  if (s.sd == nullptr) {
    return Fail("chmod " + path.string() + ": no access list for the current user");
  }
  // The whole descriptor as it stands, protected list included; nothing of the parent's is
  // merged in.
  if (!SetFileSecurityW(path.wstring().c_str(),
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, s.sd)) {
    return std::unexpected(PathError("chmod", path, GetLastError()));
  }
  return {};
}

bool OwnerOnly(std::filesystem::perms perm) {
  using std::filesystem::perms;
  return (perm & (perms::group_all | perms::others_all)) == perms::none;
}

Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) {
      return Fail("environment entry holds a NUL byte");
    }
    block += Widen(e);
    block += L'\0';
  }
  if (block.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace brellox::win32
