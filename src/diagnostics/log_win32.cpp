// The log file's system calls on Windows. The file is opened with every sharing right, delete
// included, so that another companion (a second browser) can rename it for rotation or remove
// it while this one holds it open, as on POSIX. The volume serial number and the file index
// stand for st_dev and st_ino.

#include <windows.h>

#include "base/win32.h"
#include "diagnostics/append.h"

namespace brellox::diagnostics {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(fileHandle f) {
  return reinterpret_cast<HANDLE>(f);
}

bool infoOfNative(HANDLE h, fileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_STANDARD_INFO std{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &std, sizeof std)) {
    return false;
  }
  out.dev = info.dwVolumeSerialNumber;
  out.ino = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  // A removed file that is still open lingers with its name until the last handle goes: it
  // counts as having none.
  out.links = std.DeletePending ? 0 : info.nNumberOfLinks;
  out.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

fileHandle openAppend(const std::filesystem::path& file, bool& link) noexcept {
  link = false;
  // Append-only access: every write lands at the end, whoever else appends. The reparse point
  // itself is opened, never its target, and one found is given up.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, win32::PrivateAttributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return kNoFile;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    link = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    CloseHandle(h);
    return kNoFile;
  }
  return reinterpret_cast<fileHandle>(h);
}

bool removeLink(const std::filesystem::path& file) noexcept {
  DWORD attrs = GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // A link to a folder is itself a folder entry.
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(file.c_str()) != 0
                                                  : DeleteFileW(file.c_str()) != 0;
}

void closeFile(fileHandle f) noexcept {
  if (f != kNoFile) {
    CloseHandle(native(f));
  }
}

int64_t appendOnce(fileHandle f, std::string_view data) noexcept {
  DWORD n = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
  DWORD wrote = 0;
  if (!WriteFile(native(f), data.data(), n, &wrote, nullptr)) {
    // A full disk may have taken part of it.
    return wrote > 0 ? static_cast<int64_t>(wrote) : -1;
  }
  return wrote;
}

bool infoOf(fileHandle f, fileInfo& out) noexcept {
  return infoOfNative(native(f), out);
}

bool infoOf(const std::filesystem::path& file, fileInfo& out) noexcept {
  // Opened for no access to the content: it needs no rights on it and never blocks a writer.
  HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool ok = infoOfNative(h, out);
  CloseHandle(h);
  return ok;
}

bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace brellox::diagnostics
