// Writing an archive's entries below a folder on POSIX.
//
// Every path is opened relative to a descriptor of the destination, one component at a time
// with O_NOFOLLOW, so no symbolic link is followed while unpacking: a link placed by an earlier
// entry can neither redirect a later file nor be written through. Files are created with
// O_EXCL; an earlier regular file of the same name is removed first (a later tar member replaces
// an earlier one). Links are checked twice: by their text when they are made, and once the whole
// tree is written by resolving each through the links actually in the tree, since a chain of
// links that each look harmless (or one made before the link it passes through) can still lead
// out of the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "install/archive.h"

namespace brellox::install {

namespace {

constexpr int kMaxLinkHops = 40;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using Parts = std::vector<std::string>;

// The components of a relative name after "." and ".." are applied; false when it climbs above
// its start.
bool normalize(std::string_view name, Parts& out) {
  for (const std::string& p : Split(name, "/")) {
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

std::string joinParts(const Parts& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      s += '/';
    }
    s += parts[i];
  }
  return s;
}

bool isLink(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

class extractor {
 public:
  extractor(fs::path root, Fd rootFd, const ExtractOptions& opts)
      : root_(std::move(root)), rootFd_(std::move(rootFd)), opts_(opts) {}

  Result<Visit> entry(const Entry& e, EntryData& data) {
    std::string_view name = e.Name;
    if (HasPrefix(name, "./")) {
      name.remove_prefix(2);
    }
    if (name.empty() || name == ".") {
      return Visit::Next;
    }
    Parts parts;
    if (name.front() == '/' || !normalize(name, parts)) {
      return Failf("entry {} leaves the folder", Quote(e.Name));
    }
    if (parts.empty()) {
      // The destination itself ("a/.."): only a folder entry can name it.
      if (e.Kind == EntryKind::Dir) {
        return Visit::Next;
      }
      return Failf("entry {} leaves the folder", Quote(e.Name));
    }
    switch (e.Kind) {
      case EntryKind::File:
        BRELLOX_TRY(file(e, parts, data));
        break;
      case EntryKind::Symlink:
        BRELLOX_TRY(symlink(e, parts));
        break;
      case EntryKind::Dir: {
        BRELLOX_ASSIGN_OR_RETURN(Fd dir, openDirs(e, parts, parts.size()));
        break;
      }
      case EntryKind::Hardlink:
      case EntryKind::Other:
        // Hard links could tie a file of the tree to one outside it; devices and pipes have no
        // place in a release. Neither is made.
        break;
    }
    return Visit::Next;
  }

  // Resolves every link made through the links now in the tree.
  Result<void> checkLinks() {
    for (const auto& [parts, stored] : links_) {
      if (!staysInside(parts)) {
        return Failf("link {} leaves the folder", Quote(stored));
      }
    }
    return {};
  }

 private:
  Error throughLink(const Entry& e) const {
    return Error(fmt::format("entry {} is written through a link", Quote(e.Name)));
  }

  // Opens (creating as needed, 0755) the first n components of parts as folders below root.
  Result<Fd> openDirs(const Entry& e, const Parts& parts, size_t n) {
    Fd cur(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) {
      return std::unexpected(PathError("dup", root_, errno));
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& p = parts[i];
      if (::mkdirat(cur.get(), p.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(PathError("mkdir", root_ / joinParts(parts, i + 1), errno));
      }
      int fd = ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (isLink(cur.get(), p)) {
          return std::unexpected(throughLink(e));
        }
        return std::unexpected(PathError("open", root_ / joinParts(parts, i + 1), err));
      }
      cur = Fd(fd);
    }
    return cur;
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
    BRELLOX_ASSIGN_OR_RETURN(Fd dir, openDirs(e, parts, parts.size() - 1));
    const std::string& leaf = parts.back();
    fs::path full = root_ / joinParts(parts, parts.size());
    mode_t mode = (e.Mode & 0111) != 0 ? 0755 : 0644;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), leaf.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
      struct stat st {};
      if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          return std::unexpected(throughLink(e));
        }
        if (S_ISREG(st.st_mode) && ::unlinkat(dir.get(), leaf.c_str(), 0) == 0) {
          fd = ::openat(dir.get(), leaf.c_str(), flags, mode);
        } else {
          errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        }
      }
    }
    if (fd < 0) {
      return std::unexpected(PathError("open", full, errno));
    }
    Fd out(fd);
    // Exact permissions, whatever the umask.
    ::fchmod(out.get(), mode);
    auto copied = data.CopyTo(out.get(), limit);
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
    if (::close(out.release()) != 0) {
      return std::unexpected(PathError("close", full, errno));
    }
    return {};
  }

  Result<void> symlink(const Entry& e, const Parts& parts) {
    const std::string& target = e.LinkTarget;
    Parts resolved(parts.begin(), parts.end() - 1);
    if (target.empty() || target.front() == '/' || !normalize(target, resolved)) {
      return Failf("link {} leaves the folder", Quote(e.Name));
    }
    BRELLOX_ASSIGN_OR_RETURN(Fd dir, openDirs(e, parts, parts.size() - 1));
    if (::symlinkat(target.c_str(), dir.get(), parts.back().c_str()) != 0) {
      return std::unexpected(PathError("symlink", root_ / joinParts(parts, parts.size()), errno));
    }
    links_.emplace_back(parts, e.Name);
    return {};
  }

  // Follows the link at parts the way the system would, through the links of the tree; false
  // when that leads above root, to an absolute path, or round a loop. Parts of the way that do
  // not exist are taken by name.
  bool staysInside(const Parts& link) const {
    Parts cur;  // a path below root with no link in it
    std::deque<std::string> rest(link.begin(), link.end());
    int hops = 0;
    while (!rest.empty()) {
      std::string p = std::move(rest.front());
      rest.pop_front();
      if (p.empty() || p == ".") {
        continue;
      }
      if (p == "..") {
        if (cur.empty()) {
          return false;
        }
        cur.pop_back();
        continue;
      }
      cur.push_back(p);
      std::string rel = joinParts(cur, cur.size());
      if (!isLink(rootFd_.get(), rel)) {
        continue;
      }
      if (++hops > kMaxLinkHops) {
        return false;
      }
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(rootFd_.get(), rel.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return false;
      }
      target.resize(static_cast<size_t>(n));
      if (target.empty() || target.front() == '/') {
        return false;
      }
      cur.pop_back();
      std::vector<std::string> more = Split(target, "/");
      rest.insert(rest.begin(), more.begin(), more.end());
    }
    return true;
  }

  fs::path root_;
  Fd rootFd_;
  ExtractOptions opts_;
  int64_t total_ = 0;
  std::vector<std::pair<Parts, std::string>> links_;  // links made, with their stored names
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
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(PathError("open", root, errno));
  }
  extractor x(root, Fd(fd), opts);
  WalkOptions walk{.MaxEntries = opts.MaxEntries, .Cancel = opts.Cancel};
  BRELLOX_TRY(Walk(
      archive, format, [&](const Entry& e, EntryData& data) { return x.entry(e, data); }, walk));
  return x.checkLinks();
}

}  // namespace brellox::install
