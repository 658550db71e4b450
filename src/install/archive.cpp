#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/files.h"

namespace brellox::install {

namespace {

constexpr size_t kBlock = 256 * 1024;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  if (text == nullptr || *text == '\0') {
    return Error(std::string(what));
  }
  return Error(text);
}

EntryKind kindOf(archive_entry* e) {
  // A tar hard link is stored as a regular-file header with a link name.
  if (archive_entry_hardlink(e) != nullptr) {
    return EntryKind::Hardlink;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryKind::File;
    case AE_IFDIR:
      return EntryKind::Dir;
    case AE_IFLNK:
      return EntryKind::Symlink;
    default:
      return EntryKind::Other;
  }
}

Result<void> writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Failf("write: {}", std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

class archiveData : public EntryData {
 public:
  archiveData(archive* a, const Token& cancel) : a_(a), cancel_(cancel) {}

  Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) {
      return std::unexpected(archiveError(a_, "archive read failed"));
    }
    return static_cast<size_t>(r);
  }

  Result<int64_t> CopyTo(int fd) override {
    if (buf_.empty()) {
      buf_.resize(kBlock);
    }
    int64_t total = 0;
    for (;;) {
      if (auto err = cancel_.Err()) {
        return std::unexpected(*err);
      }
      BRELLOX_ASSIGN_OR_RETURN(size_t n, Read(buf_.data(), buf_.size()));
      if (n == 0) {
        return total;
      }
      BRELLOX_TRY(writeAll(fd, buf_.data(), n));
      total += static_cast<int64_t>(n);
    }
  }

 private:
  archive* a_;
  const Token& cancel_;
  std::vector<char> buf_;
};

}  // namespace

Result<void> Walk(const fs::path& path, ArchiveFormat format, const Visitor& visit,
                  const WalkOptions& opts) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    return Fail("archive: out of memory");
  }
  if (format == ArchiveFormat::TarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
#if defined(_WIN32)
  // Wide names: the ANSI form would mangle a profile folder outside the code page.
  int opened = archive_read_open_filename_w(a.get(), path.c_str(), kBlock);
#else
  int opened = archive_read_open_filename(a.get(), path.c_str(), kBlock);
#endif
  if (opened != ARCHIVE_OK) {
    return std::unexpected(archiveError(a.get(), "cannot open " + path.string()));
  }
  archiveData data(a.get(), opts.Cancel);
  int64_t count = 0;
  for (;;) {
    if (auto err = opts.Cancel.Err()) {
      return std::unexpected(*err);
    }
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      return {};
    }
    // A warning (such as a name that is not valid in the current locale) still gives an entry.
    if (r < ARCHIVE_WARN) {
      return std::unexpected(archiveError(a.get(), "damaged archive"));
    }
    if (opts.MaxEntries > 0 && ++count > opts.MaxEntries) {
      return Fail("too many entries");
    }
    Entry entry;
    const char* name = archive_entry_pathname(e);
    entry.Name = name != nullptr ? name : "";
    entry.Kind = kindOf(e);
    entry.Size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    entry.Mode = static_cast<uint32_t>(archive_entry_perm(e));
    const char* link =
        entry.Kind == EntryKind::Hardlink ? archive_entry_hardlink(e) : archive_entry_symlink(e);
    entry.LinkTarget = link != nullptr ? link : "";
    BRELLOX_ASSIGN_OR_RETURN(Visit next, visit(entry, data));
    if (next == Visit::Stop) {
      return {};
    }
  }
}

Result<void> unpackTarGz(const fs::path& archive, const fs::path& dest) {
  return Extract(archive, ArchiveFormat::TarGz, dest);
}

}  // namespace brellox::install
