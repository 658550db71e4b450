/*
 * Gets the program out of a release file and into the out folder. The URL's ending picks the
 * route: an archive goes through walk, which screens the entries and hands the program's data to
 * copyOut, while another file is read by mustOpen and copied whole. Both routes meet in copyOut,
 * so the size limit and the file mode are the same for them. A failure can leave a partial or
 * complete program in out, and clearing that away is the caller's part.
 */
#include "update/unpack.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "install/archive.h"

namespace brellox::update {
namespace {

// Splits at both slashes on every platform and looks for a part that is exactly "..". "c/../../x"
// is refused at its second part, while "a..b" passes. A colon in second place is refused as a
// drive letter, as in "C:x".
bool unsafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':')) {
    return true;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    if (name.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Trailing slashes are dropped first: "c/x/" gives "x", and "./brellox-companion" gives
// "brellox-companion".
std::string_view lastPart(std::string_view name) {
  while (name.ends_with('/')) {
    name.remove_suffix(1);
  }
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Walks every entry, so that an unsafe entry anywhere refuses the archive, and copies out the
// first regular file named exeName.
Result<void> walk(const fs::path& path, install::ArchiveFormat format, const fs::path& out,
                  std::string_view exeName) {
  bool found = false;
  auto visit = [&](const install::Entry& e, install::EntryData& data) -> Result<install::Visit> {
    // The name is checked before the kind and before the match, so entries that would be skipped
    // can still refuse the archive.
    if (unsafeName(e.Name)) {
      return Failf("the archive holds an unsafe name {}", Quote(e.Name));
    }
    switch (e.Kind) {
      case install::EntryKind::Symlink:
      case install::EntryKind::Hardlink:
        return Failf("the archive holds a link {}", Quote(e.Name));
      case install::EntryKind::Other:
        return Failf("the archive holds a special file {}", Quote(e.Name));
      // Folders are passed over before the name is compared, so a folder called exeName does not
      // count as the program.
      case install::EntryKind::Dir:
        return install::Visit::Next;
      case install::EntryKind::File:
        break;
    }
    if (found || lastPart(e.Name) != exeName) {
      return install::Visit::Next;
    }
    // Later matches are skipped but the walk goes on. A link after the program still fails it,
    // with the program already written to out.
    found = true;
    BRELLOX_TRY(copyOut([&data](char* buf, size_t n) { return data.Read(buf, n); }, out / exeName));
    return install::Visit::Next;
  };
  BRELLOX_TRY(
      install::Walk(path, format, visit, install::WalkOptions{.MaxEntries = install::kMaxEntries}));
  if (!found) {
    return Failf("the archive has no {}", exeName);
  }
  return {};
}

// The path's own characters on Windows, where fopen reads a name in the ANSI code page.
std::FILE* openFile(const fs::path& path, const char* mode) {
#if defined(_WIN32)
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

Reader mustOpen(const fs::path& path) {
  // The returned function shares the file through the pointer, because std::function needs a
  // copyable target; the last copy closes it. The null test is needed since shared_ptr calls a
  // custom deleter for a null pointer too.
  std::shared_ptr<std::FILE> f(openFile(path, "rb"), [](std::FILE* p) {
    if (p != nullptr) {
      std::fclose(p);
    }
  });
  // Saved at once, as errno may have changed by the time of the first read. It is used only when
  // the open failed.
  Error openErr = PathError("open", path, errno);
  return [f, openErr](char* buf, size_t n) -> Result<size_t> {
    if (!f) {
      return std::unexpected(openErr);
    }
    size_t got = std::fread(buf, 1, n, f.get());
    // Bytes that arrive before an error are handed out first. The stream's error flag stays set,
    // so a later empty read is told apart from the end of the file.
    if (got == 0 && std::ferror(f.get())) {
      return Fail("read error");
    }
    return got;
  };
}

Result<void> copyOut(const Reader& r, const fs::path& dest) {
  std::FILE* f = openFile(dest, "wb");
  if (f == nullptr) {
    return std::unexpected(PathError("open", dest, errno));
  }
  // The error is built by the caller before this closes the file, so errno still belongs to the
  // step that failed.
  auto fail = [&](Error e) -> Result<void> {
    std::fclose(f);
    return std::unexpected(std::move(e));
  };
  std::error_code ec;
  // Opening the file gives it no execute bits, and the umask may take others away, so the mode is
  // set outright.
  fs::permissions(dest, static_cast<fs::perms>(0755), ec);
  if (ec) {
    return fail(PathError("chmod", dest, ec));
  }
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  while (true) {
    auto n = r(buf.data(), buf.size());
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    total += static_cast<int64_t>(*n);
    // Counted before the write: exactly 536870912 bytes pass, and one more fails.
    if (total > kMaxProgram) {
      return fail(Error("the program is larger than 512 MiB"));
    }
    if (std::fwrite(buf.data(), 1, *n, f) != *n) {
      return fail(PathError("write", dest, errno));
    }
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show at the close. The
  // file is gone even on failure, so fail, which closes it, is not used.
  if (std::fclose(f) != 0) {
    return std::unexpected(PathError("close", dest, errno));
  }
  return {};
}

Result<void> unpackTarGz(const fs::path& archivePath, const fs::path& out,
                         std::string_view exeName) {
  return walk(archivePath, install::ArchiveFormat::TarGz, out, exeName);
}

Result<void> unpackZip(const fs::path& archivePath, const fs::path& out, std::string_view exeName) {
  return walk(archivePath, install::ArchiveFormat::Zip, out, exeName);
}

Result<void> unpack(const fs::path& file, std::string_view url, const fs::path& out,
                    std::string_view exeName) {
  std::string p = ToLower(url.substr(0, url.find('?')));
  if (p.ends_with(".tar.gz") || p.ends_with(".tgz")) {
    return unpackTarGz(file, out, exeName);
  }
  if (p.ends_with(".zip")) {
    return unpackZip(file, out, exeName);
  }
  return copyOut(mustOpen(file), out / exeName);
}

}  // namespace brellox::update
