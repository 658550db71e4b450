/*
 * Writes small archives with libarchive from a list of entries, in the order given. Names and link
 * targets are passed on as they stand, so a test can build archives that unpack has to refuse.
 * Failures are reported through gtest assertions.
 */
#pragma once
// Builds tar.gz and zip archives for the update tests, links and hostile names included.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brellox::update {

struct Entry {
  // Unscoped, so tests can write Entry::Dir. Type comes last and defaults to File, so a plain file
  // needs just its name and content.
  enum Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Type type = File;
};

enum class Format { TarGz, Zip };

// Returns void because gtest's ASSERT macros leave the function with a plain return.
inline void WriteArchive(const std::filesystem::path& path, Format format,
                         const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (format == Format::TarGz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
#if defined(_WIN32)
  ASSERT_EQ(archive_write_open_filename_w(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
#else
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
#endif
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0755);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The tar header carries the size and is written before the data, so the size has to be
        // known here.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::Hardlink:
        // A hard link has no file type of its own; the link target set on the entry is what marks
        // it.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    // Links keep their target in content, which must not be written as data.
    if (e.type == Entry::File && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive, so its result is checked before the handle is freed.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace brellox::update
