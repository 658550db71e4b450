// Archive reading through libarchive.
//
// On Linux and macOS libarchive is loaded with dlopen by the first walk, not by the dynamic
// loader at start: it brings XML (with ICU), several compressors and ACL libraries, and only
// CLI installs read archives. Only the headers' types and constants are used at build time;
// every call goes through the table below. The Windows build links libarchive statically and
// fills the table with the functions' own addresses.

#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/files.h"

namespace brellox::install {

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr std::string_view kLibrary = "libarchive.so.13";

// The functions used, resolved once from the loaded library.
struct api {
  decltype(&::archive_read_new) readNew = nullptr;
  decltype(&::archive_read_free) readFree = nullptr;
  decltype(&::archive_read_support_filter_gzip) supportGzip = nullptr;
  decltype(&::archive_read_support_format_tar) supportTar = nullptr;
  decltype(&::archive_read_support_format_zip) supportZip = nullptr;
#if defined(_WIN32)
  decltype(&::archive_read_open_filename_w) openFilename = nullptr;
#else
  decltype(&::archive_read_open_filename) openFilename = nullptr;
#endif
  decltype(&::archive_read_next_header) nextHeader = nullptr;
  decltype(&::archive_read_data) readData = nullptr;
  decltype(&::archive_error_string) errorString = nullptr;
  decltype(&::archive_entry_pathname) entryPathname = nullptr;
  decltype(&::archive_entry_filetype) entryFiletype = nullptr;
  decltype(&::archive_entry_hardlink) entryHardlink = nullptr;
  decltype(&::archive_entry_symlink) entrySymlink = nullptr;
  decltype(&::archive_entry_size_is_set) entrySizeIsSet = nullptr;
  decltype(&::archive_entry_size) entrySize = nullptr;
  decltype(&::archive_entry_perm) entryPerm = nullptr;
};

#if defined(_WIN32)
#define BRELLOX_ARCHIVE_FN(field, fn) a.field = &::fn
#else
#define BRELLOX_ARCHIVE_FN(field, fn) sym(a.field, #fn)
#endif

Result<const api*> load(const std::string& library) {
  auto table = std::make_unique<api>();
  api& a = *table;
#if defined(_WIN32)
  (void)library;
  BRELLOX_ARCHIVE_FN(openFilename, archive_read_open_filename_w);
#else
  // Never closed: the handle lives as long as the process.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return Failf("{} could not be loaded: {}", library, ::dlerror());
  }
  std::string missing;
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (fn == nullptr && missing.empty()) {
      const char* why = ::dlerror();
      missing = why != nullptr ? why : name;
    }
  };
  BRELLOX_ARCHIVE_FN(openFilename, archive_read_open_filename);
#endif
  BRELLOX_ARCHIVE_FN(readNew, archive_read_new);
  BRELLOX_ARCHIVE_FN(readFree, archive_read_free);
  BRELLOX_ARCHIVE_FN(supportGzip, archive_read_support_filter_gzip);
  BRELLOX_ARCHIVE_FN(supportTar, archive_read_support_format_tar);
  BRELLOX_ARCHIVE_FN(supportZip, archive_read_support_format_zip);
  BRELLOX_ARCHIVE_FN(nextHeader, archive_read_next_header);
  BRELLOX_ARCHIVE_FN(readData, archive_read_data);
  BRELLOX_ARCHIVE_FN(errorString, archive_error_string);
  BRELLOX_ARCHIVE_FN(entryPathname, archive_entry_pathname);
  BRELLOX_ARCHIVE_FN(entryFiletype, archive_entry_filetype);
  BRELLOX_ARCHIVE_FN(entryHardlink, archive_entry_hardlink);
  BRELLOX_ARCHIVE_FN(entrySymlink, archive_entry_symlink);
  BRELLOX_ARCHIVE_FN(entrySizeIsSet, archive_entry_size_is_set);
  BRELLOX_ARCHIVE_FN(entrySize, archive_entry_size);
  BRELLOX_ARCHIVE_FN(entryPerm, archive_entry_perm);
#if !defined(_WIN32)
  if (!missing.empty()) {
    return Failf("{} could not be loaded: {}", library, missing);
  }
#endif
  return table.release();
}

#undef BRELLOX_ARCHIVE_FN

// The table for library, loaded once per process and name; never unloaded.
Result<const api*> lib(std::string_view library) {
  if (library.empty() || library == kLibrary) {
    static std::once_flag once;
    static Result<const api*>* loaded = nullptr;
    std::call_once(once, [] { loaded = new Result<const api*>(load(std::string(kLibrary))); });
    return *loaded;
  }
  static std::mutex mu;
  static auto* others = new std::map<std::string, Result<const api*>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = others->find(library);
  if (it == others->end()) {
    it = others->emplace(std::string(library), load(std::string(library))).first;
  }
  return it->second;
}

struct ArchiveCloser {
  const api* a;
  void operator()(archive* x) const { a->readFree(x); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(const api& lib, archive* a, std::string_view what) {
  const char* text = lib.errorString(a);
  if (text == nullptr || *text == '\0') {
    return Error(std::string(what));
  }
  return Error(text);
}

EntryKind kindOf(const api& lib, archive_entry* e) {
  // A tar hard link is stored as a regular-file header with a link name.
  if (lib.entryHardlink(e) != nullptr) {
    return EntryKind::Hardlink;
  }
  switch (lib.entryFiletype(e)) {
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
  archiveData(const api& lib, archive* a, const Token& cancel)
      : lib_(lib), a_(a), cancel_(cancel) {}

  Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t r = lib_.readData(a_, buf, n);
    if (r < 0) {
      return std::unexpected(archiveError(lib_, a_, "archive read failed"));
    }
    return static_cast<size_t>(r);
  }

  Result<int64_t> CopyTo(int fd, int64_t max) override {
    if (buf_.empty()) {
      buf_.resize(kBlock);
    }
    int64_t total = 0;
    for (;;) {
      if (auto err = cancel_.Err()) {
        return std::unexpected(*err);
      }
      // One byte past max is asked for, to tell an entry that ends there from a longer one.
      int64_t left = max - total;
      size_t want = left < static_cast<int64_t>(buf_.size()) ? static_cast<size_t>(left) + 1
                                                              : buf_.size();
      BRELLOX_ASSIGN_OR_RETURN(size_t n, Read(buf_.data(), want));
      if (n == 0) {
        return total;
      }
      bool over = static_cast<int64_t>(n) > max - total;
      size_t keep = over ? static_cast<size_t>(max - total) : n;
      BRELLOX_TRY(writeAll(fd, buf_.data(), keep));
      if (over) {
        return max + 1;
      }
      total += static_cast<int64_t>(n);
    }
  }

 private:
  const api& lib_;
  archive* a_;
  const Token& cancel_;
  std::vector<char> buf_;
};

}  // namespace

Result<void> Walk(const fs::path& path, ArchiveFormat format, const Visitor& visit,
                  const WalkOptions& opts) {
  BRELLOX_ASSIGN_OR_RETURN(const api* l, lib(opts.Library));
  ArchivePtr a(l->readNew(), ArchiveCloser{l});
  if (!a) {
    return Fail("archive: out of memory");
  }
  if (format == ArchiveFormat::TarGz) {
    l->supportGzip(a.get());
    l->supportTar(a.get());
  } else {
    l->supportZip(a.get());
  }
  // Windows: the wide-name form; the ANSI one would mangle a profile folder outside the code
  // page.
  int opened = l->openFilename(a.get(), path.c_str(), kBlock);
  if (opened != ARCHIVE_OK) {
    return std::unexpected(archiveError(*l, a.get(), "cannot open " + path.string()));
  }
  archiveData data(*l, a.get(), opts.Cancel);
  int64_t count = 0;
  for (;;) {
    if (auto err = opts.Cancel.Err()) {
      return std::unexpected(*err);
    }
    archive_entry* e = nullptr;
    int r = l->nextHeader(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      return {};
    }
    // A warning (such as a name that is not valid in the current locale) still gives an entry.
    if (r < ARCHIVE_WARN) {
      return std::unexpected(archiveError(*l, a.get(), "damaged archive"));
    }
    if (opts.MaxEntries > 0 && ++count > opts.MaxEntries) {
      return Fail("too many entries");
    }
    Entry entry;
    const char* name = l->entryPathname(e);
    entry.Name = name != nullptr ? name : "";
    entry.Kind = kindOf(*l, e);
    entry.Size = l->entrySizeIsSet(e) ? l->entrySize(e) : 0;
    entry.Mode = static_cast<uint32_t>(l->entryPerm(e));
    const char* link = entry.Kind == EntryKind::Hardlink ? l->entryHardlink(e) : l->entrySymlink(e);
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
