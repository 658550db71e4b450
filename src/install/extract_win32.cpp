// Writing an archive's entries below a folder on Windows.
//
// Symbolic links need a privilege or developer mode here, and a release needs none, so link
// entries are checked by their text (one that leaves the folder is refused, as on POSIX) and
// then not made. With no link of its own in the tree, what could still redirect a write is a
// reparse point (a link or junction) that was there before: every component on the way is
// checked for one before it is used, and a file is created with CREATE_NEW after an earlier
// regular file of the same name is removed (a later tar member replaces an earlier one).

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/win32.h"
#include "install/archive.h"

namespace brellox::install {

namespace {

using Parts = std::vector<std::string>;

// The components of a relative name after "." and ".." are applied; false when it climbs above
// its start. Backslashes separate too: Windows would read them so.
bool normalize(std::string_view name, Parts& out) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') {
      c = '/';
    }
  }
  for (const std::string& p : Split(s, "/")) {
    if (p.empty() || p == ".") {
      continue;
    }
    if (p == "..") {
      if (out.empty()) {
        return false;
      }
      out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return true;
}

// A drive letter, a colon anywhere (drive-relative names, alternate data streams) or a rooted
// name would escape the folder or write somewhere else than it says.
bool absoluteName(std::string_view name) {
  return name.empty() || name.front() == '/' || name.front() == '\\' ||
         name.find(':') != std::string_view::npos;
}

class extractor {
 public:
  extractor(fs::path root, const ExtractOptions& opts) : root_(std::move(root)), opts_(opts) {}

  Result<Visit> entry(const Entry& e, EntryData& data) {
    std::string_view name = e.Name;
    if (HasPrefix(name, "./")) {
      name.remove_prefix(2);
    }
    if (name.empty() || name == ".") {
      return Visit::Next;
    }
    Parts parts;
    if (absoluteName(name) || !normalize(name, parts)) {
      return Failf("entry {} leaves the folder", Quote(e.Name));
    }
    if (parts.empty()) {
      if (e.Kind == EntryKind::Dir) {
        return Visit::Next;
      }
      return Failf("entry {} leaves the folder", Quote(e.Name));
    }
    switch (e.Kind) {
      case EntryKind::File:
        BRELLOX_TRY(file(e, parts, data));
        break;
      case EntryKind::Symlink: {
        Parts resolved(parts.begin(), parts.end() - 1);
        if (absoluteName(e.LinkTarget) || !normalize(e.LinkTarget, resolved)) {
          return Failf("link {} leaves the folder", Quote(e.Name));
        }
        break;
      }
      case EntryKind::Dir:
        BRELLOX_TRY(dirs(e, parts, parts.size()));
        break;
      case EntryKind::Hardlink:
      case EntryKind::Other:
        break;
    }
    return Visit::Next;
  }

 private:
  fs::path pathOf(const Parts& parts, size_t n) const {
    fs::path p = root_;
    for (size_t i = 0; i < n; ++i) {
      p /= win32::Widen(parts[i]);
    }
    return p;
  }

  // Creates (as needed) the first n components as folders, refusing any that is a reparse
  // point.
  Result<void> dirs(const Entry& e, const Parts& parts, size_t n) {
    for (size_t i = 1; i <= n; ++i) {
      fs::path p = pathOf(parts, i);
      if (!CreateDirectoryW(p.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(win32::PathError("mkdir", p, GetLastError()));
      }
      DWORD attrs = GetFileAttributesW(p.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(win32::PathError("stat", p, GetLastError()));
      }
      if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Failf("entry {} is written through a link", Quote(e.Name));
      }
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(win32::PathError("mkdir", p, ERROR_ALREADY_EXISTS));
      }
    }
    return {};
  }

  Result<void> file(const Entry& e, const Parts& parts, EntryData& data) {
    if (e.Size < 0) {
      return Failf("entry {} declares a negative size", Quote(e.Name));
    }
    total_ += e.Size;
    if (opts_.MaxBytes > 0 && total_ > opts_.MaxBytes) {
      return Fail("archive is too large");
    }
    // Writing stops at the declared size, which the budget has just covered: an entry whose
    // data runs on past it is refused with no more than that on disk.
    int64_t limit = e.Size;
    BRELLOX_TRY(dirs(e, parts, parts.size() - 1));
    fs::path full = pathOf(parts, parts.size());
    DWORD attrs = GetFileAttributesW(full.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Failf("entry {} is written through a link", Quote(e.Name));
      }
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 || !DeleteFileW(full.c_str())) {
        return std::unexpected(win32::PathError("open", full, ERROR_ALREADY_EXISTS));
      }
    }
    HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return std::unexpected(win32::PathError("open", full, GetLastError()));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      return Failf("{}: cannot open for writing", full.string());
    }
    auto copied = data.CopyTo(fd, limit);
    int closed = _close(fd);
    if (!copied) {
      return std::unexpected(Error::Wrap(full.string() + ": ", copied.error()));
    }
    if (*copied > limit) {
      return Failf("{}: archive entry holds more than the declared {} bytes", full.string(),
                   e.Size);
    }
    if (*copied != e.Size) {
      return Failf("{}: archive entry holds {} bytes, not the declared {}", full.string(), *copied,
                   e.Size);
    }
    if (closed != 0) {
      return Failf("{}: close failed", full.string());
    }
    return {};
  }

  fs::path root_;
  ExtractOptions opts_;
  int64_t total_ = 0;
};

}  // namespace

Result<void> Extract(const fs::path& archive, ArchiveFormat format, const fs::path& dest,
                     const ExtractOptions& opts) {
  BRELLOX_TRY(MakePrivateDirs(dest));
  std::error_code ec;
  fs::path root = fs::absolute(dest, ec);
  if (ec) {
    return std::unexpected(PathError("abs", dest, ec));
  }
  extractor x(root, opts);
  WalkOptions walk{.MaxEntries = opts.MaxEntries, .Cancel = opts.Cancel};
  return Walk(
      archive, format, [&](const Entry& e, EntryData& data) { return x.entry(e, data); }, walk);
}

}  // namespace brellox::install
