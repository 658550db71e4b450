// Files on Windows. Where the callers ask for 0700 or 0600 the file or folder gets an access
// list of its own that lets in only the current user and the system (see win32.h); other
// permissions keep the access list inherited from the parent folder.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/owner.h"
#include "base/random.h"
#include "base/win32.h"

namespace brellox {

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return win32::PathError(op, path, static_cast<DWORD>(ec.value()));
  }
  if (ec.category() == std::generic_category()) {
    return PathError(op, path, ec.value());
  }
  return Error(std::string(op) + " " + path.string() + ": " + ec.message());
}

namespace {

// Closes one handle on every way out.
class handle {
 public:
  explicit handle(HANDLE h) : h_(h) {}
  ~handle() { close(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // The close's own result, which a buffered write may report.
  bool close() {
    if (h_ == INVALID_HANDLE_VALUE) {
      return true;
    }
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE h_;
};

SECURITY_ATTRIBUTES* attributesFor(fs::perms perm) {
  return win32::OwnerOnly(perm) ? win32::PrivateAttributes() : nullptr;
}

Result<void> writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) {
      return Fail("write: " + win32::SystemText(GetLastError()));
    }
    data.remove_prefix(wrote);
  }
  return {};
}

// chmod on Windows only ever sets or clears the read-only attribute.
void applyReadOnly(const std::wstring& path, fs::perms perm) {
  if ((perm & fs::perms::owner_write) != fs::perms::none) {
    return;
  }
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(path.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
  }
}

}  // namespace

Result<void> AtomicWriteFile(const fs::path& path, std::string_view data, std::string_view prefix,
                             fs::perms perm) {
  fs::path dir = path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  // Temporaries of this kind that a killed process left go first.
  (void)SweepLeftovers(dir, prefix);
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
    auto name = OwnedName(prefix);
    if (!name) {
      return std::unexpected(name.error());
    }
    tmp = dir / PathFromUTF8(*name);
    h = CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, attributesFor(perm), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD e = GetLastError();
    if (h == INVALID_HANDLE_VALUE && e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      return std::unexpected(win32::PathError("open", tmp, e));
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(win32::PathError("open", tmp, ERROR_FILE_EXISTS));
  }
  handle f(h);
  std::wstring wtmp = tmp.wstring();
  auto w = writeAll(f.get(), data);
  if (!w) {
    f.close();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(Error::Wrap(tmp.string() + ": ", w.error()));
  }
  // On disk before the move: after a power cut the target holds the old bytes or the new ones.
  if (!FlushFileBuffers(f.get())) {
    DWORD e = GetLastError();
    f.close();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(win32::PathError("sync", tmp, e));
  }
  if (!f.close()) {
    DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(win32::PathError("close", tmp, e));
  }
  applyReadOnly(wtmp, perm);
  // Replaces the target in one step, as rename does on POSIX; write-through makes the move
  // itself durable, Windows' counterpart of syncing the folder.
  if (!MoveFileExW(wtmp.c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(win32::PathError("rename", path, e));
  }
  return {};
}

Result<void> MakeDirs(const fs::path& path, fs::perms perm) {
  if (path.empty()) {
    return {};
  }
  std::wstring wpath = path.wstring();
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      return {};
    }
    return std::unexpected(win32::PathError("mkdir", path, ERROR_DIRECTORY));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    BRELLOX_TRY(MakeDirs(parent, perm));
  }
  if (!CreateDirectoryW(wpath.c_str(), attributesFor(perm))) {
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) {
      return std::unexpected(win32::PathError("mkdir", path, e));
    }
  }
  return {};
}

Result<void> MakePrivateDirs(const fs::path& path) {
  return MakeDirs(path, fs::perms::owner_all);
}

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
  std::wstring wpath = path.wstring();
  handle f(CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, win32::PrivateAttributes(),
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    return std::unexpected(win32::PathError("open", path, GetLastError()));
  }
  // A file that was already there keeps its access list through CREATE_ALWAYS: make it private,
  // as the POSIX side's fchmod does.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    (void)win32::MakePrivate(path);
  }
  auto w = writeAll(f.get(), data);
  if (!f.close() && w) {
    return std::unexpected(win32::PathError("close", path, GetLastError()));
  }
  if (!w) {
    return std::unexpected(Error::Wrap(path.string() + ": ", w.error()));
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  handle f(CreateFileW(path.wstring().c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    return std::unexpected(win32::PathError("open", path, GetLastError()));
  }
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(win32::PathError("read", path, GetLastError()));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, n);
  }
  return out;
}

fs::path PathFromUTF8(std::string_view s) {
  return fs::path(win32::Widen(s));
}

fs::path TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) {
    return fs::path(L"C:\\Windows\\Temp");
  }
  std::wstring dir(buf, n);
  // GetTempPath ends in a separator; the folder itself is meant.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) {
    dir.pop_back();
  }
  return fs::path(dir);
}

int OpenForWrite(const fs::path& path) {
  // Wide name, binary writes, not inherited by children (what O_CLOEXEC means on POSIX).
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

}  // namespace brellox
