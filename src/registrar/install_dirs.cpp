/*
 * Installs and switches program versions that sit side by side as folders under one root.
 * SwitchCurrent points "current" at a version: on Windows it copies the version folder and swaps
 * it in by renames, elsewhere it replaces a symbolic link. Prune later removes old version
 * folders. Files are copied through copyFile, which fills a temporary file and renames it into
 * place, so a destination is never seen half written.
 */
#include "registrar/install_dirs.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/files.h"
#include "base/random.h"
#include "version/version.h"

#if defined(_WIN32)
#include "base/win32.h"
#endif

namespace brellox::registrar {
namespace {

constexpr fs::perms kDirPerms = static_cast<fs::perms>(0755);
constexpr size_t kCopyBuffer = 1 << 16;

// Streams report failure only as flags, so the cause is taken from errno. Call it before anything
// else can change errno; a value of 0 gives a generic text.
Error ioError(std::string_view op, const fs::path& path) {
  int e = errno;
  if (e == 0) {
    return Error(std::string(op) + " " + path.string() + ": input/output error");
  }
  return PathError(op, path, e);
}

// On success out is open on a new, empty file and the caller has to remove or rename it. A name
// that is already taken leads to another random one, up to 100 times; any other failure is
// returned at once.
Result<fs::path> createTemp(const fs::path& dir, std::ofstream& out) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto rnd = RandomBytes(8);
    if (!rnd) {
      return std::unexpected(rnd.error());
    }
    fs::path tmp = dir / (".copy-" + HexEncode(*rnd));
#if defined(_WIN32)
    // The C runtime's fopen has no exclusive mode here (std::ios::noreplace needs one), so the
    // name is claimed with CREATE_NEW first and then opened for writing.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        continue;
      }
      return std::unexpected(win32::PathError("open", tmp, code));
    }
    CloseHandle(h);
    out.open(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
    if (out.is_open()) {
      return tmp;
    }
    out.clear();
    std::error_code gone;
    fs::remove(tmp, gone);
    return std::unexpected(ioError("open", tmp));
#else
    errno = 0;
    out.open(tmp, std::ios::out | std::ios::binary | std::ios::noreplace);
    if (out.is_open()) {
      return tmp;
    }
    out.clear();
    std::error_code ec;
    // Tells a collision from a real failure: if something has this name, try another. The link
    // itself is examined, so a dangling link also counts as taken.
    if (!fs::exists(fs::symlink_status(tmp, ec))) {
      return std::unexpected(ioError("open", tmp));
    }
#endif
  }
  return Fail("open " + (dir / ".copy-").string() + "*: too many name collisions");
}

Result<void> copyBytes(std::ifstream& in, const fs::path& source, std::ofstream& out,
                       const fs::path& tmp) {
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    // Cleared before each operation so that ioError cannot report a code left by an earlier call.
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (in.bad()) {
      return std::unexpected(ioError("read", source));
    }
    // The last read usually comes up short and sets the end and fail flags while still delivering
    // bytes, so the data is written before the end is tested. A file of 100000 bytes arrives as
    // 65536 and then 34464 with the end flag set.
    if (n > 0) {
      errno = 0;
      out.write(buf.data(), n);
      if (!out) {
        return std::unexpected(ioError("write", tmp));
      }
    }
    if (in.eof()) {
      return {};
    }
  }
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void removeAllQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return PathError(op, path, ec);
}

// Copies the version folder into dest: folders with 0755, files with their own permission bits.
Result<void> copyTree(const fs::path& source, const fs::path& dest) {
  BRELLOX_TRY(MakeDirs(dest, kDirPerms));
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) {
    return std::unexpected(fsError("open", source, ec));
  }
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) {
      return std::unexpected(fsError("read", source, ec));
    }
    const fs::path& from = it->path();
    // The path below source is rebuilt under dest: source/a/b.txt becomes dest/a/b.txt. A folder
    // is visited before its contents, so the parent exists by the time a file is copied.
    fs::path to = dest / from.lexically_relative(source);
    // Looks at the entry itself, so a link is not taken for a folder. A link to a file is copied
    // as a plain file with the target's contents and permissions.
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      BRELLOX_TRY(MakeDirs(to, kDirPerms));
      continue;
    }
    auto st = fs::status(from, ec);
    if (ec) {
      return std::unexpected(fsError("stat", from, ec));
    }
    BRELLOX_TRY(copyFile(from, to, st.permissions() & fs::perms::mask));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; this one reports the error.
  if (ec) {
    return std::unexpected(fsError("read", source, ec));
  }
  return {};
}

Result<void> renamePath(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return std::unexpected(fsError("rename " + from.string() + " ->", to, ec));
  }
  return {};
}

Result<void> switchWindows(const fs::path& root, const fs::path& versionDir) {
  fs::path current = root / "current";
  fs::path next = root / "current.next";
  fs::path prev = root / "current.prev";
  // Leftovers of an interrupted switch would otherwise mix with the new copy. The slow copying
  // happens in next, while current stays as it was.
  removeAllQuietly(next);
  BRELLOX_TRY(copyTree(versionDir, next));
  // A folder cannot be renamed over one that still has contents, so prev has to be gone before
  // current moves there.
  removeAllQuietly(prev);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) {
    BRELLOX_TRY(renamePath(current, prev));
  }
  // There is no current between the two renames. If the second fails, the old folder is moved back
  // and the first error is returned; on a first install there is nothing to move back, and that
  // failure is ignored.
  if (auto r = renamePath(next, current); !r) {
    std::error_code ignored;
    fs::rename(prev, current, ignored);
    return r;
  }
  // A copy that cannot go now (a program still running from it) goes at the next switch.
  removeAllQuietly(prev);
  return {};
}

Result<void> switchLink(const fs::path& root, std::string_view version) {
  fs::path current = root / "current";
  std::error_code ec;
  // A rename cannot put a link over a real folder; say so rather than "Is a directory".
  if (fs::symlink_status(current, ec).type() == fs::file_type::directory) {
    return Failf("{} is a folder, not a link to a version: move it away and install again",
                 current.string());
  }
  // Each switch makes its own link, so installs running at once never meet on one name.
  auto rnd = RandomBytes(8);
  if (!rnd) {
    return std::unexpected(rnd.error());
  }
  fs::path link = root / (".current-" + std::string(version) + "-" + HexEncode(*rnd));
  // Relative, so the root can move without breaking "current".
  fs::create_symlink(fs::path(version), link, ec);
  if (ec) {
    return std::unexpected(fsError("symlink", link, ec));
  }
  // Renaming over the old link replaces it in one step, so "current" leads to either the old or
  // the new version and is never missing.
  if (auto r = renamePath(link, current); !r) {
    removeQuietly(link);
    return r;
  }
  return {};
}

// Leaves out "current" and its .next and .prev folders, which are real folders after a Windows
// switch, and the dot names used for temporary entries. Links do not count as version folders.
bool isVersionFolder(const fs::directory_entry& e) {
  std::string name = e.path().filename().string();
  if (name == "current" || name.starts_with(".") || name.starts_with("current.")) {
    return false;
  }
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// Newest first; names that are not versions after every version.
bool newerFirst(const std::string& a, const std::string& b) {
  return version::Compare(a, b) > 0;
}

}  // namespace

// Links are followed. Any error, such as a missing file, gives false.
bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

Result<void> copyFile(const fs::path& source, const fs::path& destination, fs::perms perm) {
  errno = 0;
  std::ifstream in(source, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    return std::unexpected(ioError("open", source));
  }
  // The temporary file goes into the destination's own folder, which keeps the final rename within
  // one file system. A bare file name has no parent, so the working directory is used.
  fs::path dir = destination.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::ofstream out;
  auto tmp = createTemp(dir, out);
  if (!tmp) {
    return std::unexpected(tmp.error());
  }
  if (auto r = copyBytes(in, source, out, *tmp); !r) {
    out.close();
    removeQuietly(*tmp);
    return r;
  }
  errno = 0;
  // Buffered bytes may only reach the disk here, so a full disk can first show up at close;
  // without this check a cut-off file would be put in place.
  out.close();
  if (out.fail()) {
    Error e = ioError("close", *tmp);
    removeQuietly(*tmp);
    return std::unexpected(e);
  }
  std::error_code ec;
  // Set before the rename, so the file never appears under its final name with the wrong
  // permissions.
  fs::permissions(*tmp, perm, ec);
  if (ec) {
    removeQuietly(*tmp);
    return std::unexpected(fsError("chmod", *tmp, ec));
  }
  return renamePath(*tmp, destination);
}

Result<void> SwitchCurrent(std::string_view goos, std::string_view version, const fs::path& root) {
  fs::path versionDir = root / version;
  std::error_code ec;
  // An empty version has to be refused separately: root joined with an empty name is still the
  // root folder and would pass the directory test.
  if (version.empty() || !fs::is_directory(versionDir, ec)) {
    return Failf("version {} is not installed", version);
  }
  if (goos == "windows") {
    return switchWindows(root, versionDir);
  }
  return switchLink(root, version);
}

// Works at best effort and reports nothing. It does not look up where "current" points, so the
// caller has to put that version in keep.
void Prune(const std::vector<std::string>& keep, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return;
  }
  std::vector<std::string> names;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) {
      return;
    }
    if (isVersionFolder(*it)) {
      names.push_back(it->path().filename().string());
    }
  }
  // The names are collected first and folders removed afterwards, so the root does not change
  // while it is being listed.
  std::stable_sort(names.begin(), names.end(), newerFirst);
  int stay = 0;
  for (const auto& name : names) {
    bool kept = std::find(keep.begin(), keep.end(), name) != keep.end();
    // Versions in keep always stay and also count towards the two. With 4, 3, 2 and 1 installed
    // and keep holding 2, versions 4 and 3 fill the two places, 2 stays because it is listed, and
    // 1 is removed. If keep holds 4, then 4 and 3 stay.
    if (kept || stay < 2) {
      stay++;
      continue;
    }
    removeAllQuietly(root / PathFromUTF8(name));
  }
}

}  // namespace brellox::registrar
