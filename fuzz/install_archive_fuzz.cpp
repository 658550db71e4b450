// Unpacking release archives. The first byte picks the form: a gzip-compressed tar as given, a
// zip as given, or a list of entries packed here first. After every unpacking nothing may exist
// outside the destination.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/archive.h"

namespace {

namespace fs = std::filesystem;

// The run's own folder, removed when the fuzzer exits.
struct WorkDir {
  WorkDir()
      : path(fs::temp_directory_path() / ("brellox-fuzz-install-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& workDir() {
  static const WorkDir dir;
  return dir.path;
}

// A gzip-compressed tar built from lines "<kind><name>\t<link or data>", kind one of f d l h c p:
// the fuzzer then works on names and links instead of on tar checksums.
bool buildTar(const fs::path& path, std::string_view spec) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  while (ok && !spec.empty()) {
    size_t nl = spec.find('\n');
    std::string_view line = spec.substr(0, nl);
    spec = nl == std::string_view::npos ? std::string_view() : spec.substr(nl + 1);
    if (line.size() < 2) {
      continue;
    }
    char kind = line[0];
    line.remove_prefix(1);
    size_t tab = line.find('\t');
    std::string name(line.substr(0, tab));
    std::string extra(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0755);
    switch (kind) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, extra.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, extra.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        break;
      case 'p':
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(extra.size()));
        break;
    }
    ok = archive_write_header(a, e) >= ARCHIVE_WARN;
    if (ok && kind == 'f') {
      archive_write_data(a, extra.data(), extra.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox::install;
  if (size < 1) {
    return 0;
  }
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path base = workDir();
  const fs::path file = base / "input";
  const fs::path outer = base / "outer";
  const fs::path dest = outer / "dest";
  ArchiveFormat format = data[0] % 3 == 1 ? ArchiveFormat::Zip : ArchiveFormat::TarGz;
  if (data[0] % 3 == 2) {
    if (!buildTar(file, body)) {
      return 0;
    }
  } else {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::error_code ec;
  fs::remove_all(outer, ec);
  fs::create_directories(outer, ec);
  // Small caps: an input may inflate to far more than it holds.
  (void)Extract(file, format, dest, {.MaxEntries = 2000, .MaxBytes = 16 << 20, .Cancel = {}});
  for (const auto& e : fs::directory_iterator(outer, ec)) {
    if (e.path().filename() != "dest") {
      std::abort();
    }
  }
  for (const auto& e : fs::directory_iterator(base, ec)) {
    if (e.path().filename() != "input" && e.path().filename() != "outer") {
      std::abort();
    }
  }
  fs::remove_all(outer, ec);
  return 0;
}
