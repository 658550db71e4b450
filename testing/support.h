#pragma once
// Small helpers many tests share: a variable set for one test, the names in a folder, the
// test's own environment and the programs built beside it. Header-only, for both systems.

#if defined(_WIN32)
#include <windows.h>

#include "base/win32.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace brellox::testing {

// Sets (or with a null value removes) one variable of the test's environment and puts the old
// state back when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) {
      old_ = v;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    // The C runtime's copy is what getenv reads; an empty value removes the variable.
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    value != nullptr ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The names of the entries of dir, sorted; none when it cannot be read.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The test process's own environment, for children that need nothing in particular.
inline std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
#if defined(_WIN32)
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    env.push_back(win32::Narrow(e));
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e != nullptr; e++) {
    env.emplace_back(*e);
  }
#endif
  return env;
}

// A program built into the test program's own folder (the helper programs), by file name.
inline std::string BesideSelf(std::string_view name) {
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path dir = std::filesystem::path(std::wstring(self, n)).parent_path();
#else
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
  return (dir / name).string();
}

}  // namespace brellox::testing
