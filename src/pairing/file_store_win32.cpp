// On Windows the pairing files are protected with DPAPI for the current user.

#include <windows.h>

#include <mutex>
#include <string>

#include "pairing/file_store.h"
#include "paths/paths.h"

namespace brellox::pairing {
namespace {

// The platform's DATA_BLOB.
struct dataBlob {
  DWORD cbData;
  BYTE* pbData;
};

constexpr DWORD kUIForbidden = 1;  // never show a prompt

using protectFn = BOOL(WINAPI*)(dataBlob*, LPCWSTR, dataBlob*, PVOID, PVOID, DWORD, dataBlob*);
using unprotectFn = BOOL(WINAPI*)(dataBlob*, LPWSTR*, dataBlob*, PVOID, PVOID, DWORD, dataBlob*);
using localFreeFn = HLOCAL(WINAPI*)(HLOCAL);

struct api {
  protectFn protect = nullptr;
  unprotectFn unprotect = nullptr;
  localFreeFn localFree = nullptr;
};

// Loaded on first use, from the system folder only, so that no crypt32.dll planted beside the
// program is ever picked up.
const api& load() {
  static api a;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (crypt32 != nullptr) {
      a.protect = reinterpret_cast<protectFn>(
          reinterpret_cast<void*>(::GetProcAddress(crypt32, "CryptProtectData")));
      a.unprotect = reinterpret_cast<unprotectFn>(
          reinterpret_cast<void*>(::GetProcAddress(crypt32, "CryptUnprotectData")));
    }
    if (kernel32 != nullptr) {
      a.localFree = reinterpret_cast<localFreeFn>(
          reinterpret_cast<void*>(::GetProcAddress(kernel32, "LocalFree")));
    }
  });
  return a;
}

std::string systemText(DWORD code) {
  char* buf = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string text =
      n > 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) {
    ::LocalFree(buf);
  }
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

dataBlob blobOf(std::string_view s) {
  // The API takes non-const pointers but does not write through the input blobs.
  return {static_cast<DWORD>(s.size()),
          s.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string take(const api& a, dataBlob& out) {
  std::string bytes;
  if (out.cbData > 0 && out.pbData != nullptr) {
    bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
  if (out.pbData != nullptr && a.localFree != nullptr) {
    a.localFree(out.pbData);
  }
  return bytes;
}

}  // namespace

Result<std::string> dpapiProtect(std::string_view plain) {
  const api& a = load();
  if (a.protect == nullptr) {
    return Fail("CryptProtectData failed: crypt32.dll is not available");
  }
  dataBlob in = blobOf(plain);
  dataBlob entropy = blobOf(kEntropy);
  dataBlob out{0, nullptr};
  if (a.protect(&in, nullptr, &entropy, nullptr, nullptr, kUIForbidden, &out) == 0) {
    return Fail("CryptProtectData failed: " + systemText(::GetLastError()));
  }
  return take(a, out);
}

Result<std::string> dpapiUnprotect(std::string_view sealed) {
  const api& a = load();
  if (a.unprotect == nullptr) {
    return Fail("CryptUnprotectData failed: crypt32.dll is not available");
  }
  dataBlob in = blobOf(sealed);
  dataBlob entropy = blobOf(kEntropy);
  dataBlob out{0, nullptr};
  if (a.unprotect(&in, nullptr, &entropy, nullptr, nullptr, kUIForbidden, &out) == 0) {
    return Fail("CryptUnprotectData failed: " + systemText(::GetLastError()));
  }
  return take(a, out);
}

std::unique_ptr<FileStore> newDPAPIStore() {
  auto s = std::make_unique<FileStore>();
  s->Dir = paths::PairingsDir();
  // The DPAPI entropy is one fixed value for every profile: these files are not bound to their
  // profile id.
  s->protect = [](std::string_view, std::string_view plain) { return dpapiProtect(plain); };
  s->open = [](std::string_view, std::string_view sealed) { return dpapiUnprotect(sealed); };
  return s;
}

std::unique_ptr<FileStore> Default(const LogFunc&) {
  return newDPAPIStore();
}

}  // namespace brellox::pairing
