#pragma once
// Test support: archives crafted entry by entry with libarchive's writer, including entries no
// honest packer would write.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brellox::install::testing {

struct Item {
  std::string name{};
  char type = 'f';     // f file, d folder, l symlink, h hard link, c device, p pipe
  std::string body{};  // a file's data
  std::string link{};  // a link's target
  unsigned mode = 0;   // 0: 0644 for files, 0755 for folders
  int64_t size = -1;   // a file's declared size, written as a header alone (tar only)
};

namespace detail {

// One ustar header for a file of the given size, without its data, then the end blocks.
inline std::string headerOnlyTar(const std::string& name, int64_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  put(0, name.substr(0, 99));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) {
    sum += c;
  }
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  return h + std::string(1024, '\0');
}

inline void check(int r, archive* a) {
  ASSERT_GE(r, ARCHIVE_WARN) << archive_error_string(a);
}

inline int openFile(archive* a, const std::filesystem::path& path) {
#if defined(_WIN32)
  return archive_write_open_filename_w(a, path.c_str());
#else
  return archive_write_open_filename(a, path.c_str());
#endif
}

}  // namespace detail

// Writes a gzip-compressed tar (or a zip) holding items in order.
inline void WriteArchive(const std::filesystem::path& path, const std::vector<Item>& items,
                         bool zip = false) {
  archive* a = archive_write_new();
  if (!zip && items.size() == 1 && items[0].size >= 0) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    detail::check(detail::openFile(a, path), a);
    std::string tar = detail::headerOnlyTar(items[0].name, items[0].size);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    detail::check(archive_write_header(a, e), a);
    archive_write_data(a, tar.data(), tar.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return;
  }
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  detail::check(detail::openFile(a, path), a);
  for (const Item& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    unsigned mode = it.mode;
    switch (it.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        mode = mode != 0 ? mode : 0755;
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.link.c_str());
        mode = 0777;
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, 0x0103);  // /dev/null's numbers
        break;
      case 'p':
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(it.body.size()));
        break;
    }
    archive_entry_set_perm(e, mode != 0 ? mode : 0644);
    detail::check(archive_write_header(a, e), a);
    if (it.type == 'f' && !it.body.empty()) {
      ASSERT_EQ(archive_write_data(a, it.body.data(), it.body.size()),
                static_cast<la_ssize_t>(it.body.size()));
    }
    archive_entry_free(e);
  }
  detail::check(archive_write_close(a), a);
  archive_write_free(a);
}

// Rewrites the uncompressed size of the entry name of a zip that WriteArchive made (its local
// header, data descriptor and central-directory record) to declared, leaving the data as it is:
// an entry whose data inflates to more, or less, than it claims.
inline void DeclareZipSize(const std::filesystem::path& path, const std::string& name,
                           uint32_t declared) {
  std::string z;
  {
    std::ifstream in(path, std::ios::binary);
    z.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(z.at(at))) |
           static_cast<uint32_t>(static_cast<unsigned char>(z.at(at + 1))) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      z.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xff);
    }
  };
  size_t eocd = z.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(eocd, std::string::npos);
  size_t cd = u32(eocd + 16);
  bool found = false;
  for (uint32_t i = 0, n = u16(eocd + 10); i < n; ++i) {
    ASSERT_EQ(u32(cd), 0x02014b50u);
    ASSERT_NE(u32(cd + 24), 0xffffffffu) << "a zip64 entry";
    uint32_t csize = u32(cd + 20);
    size_t local = u32(cd + 42);
    ASSERT_EQ(u32(local), 0x04034b50u);
    size_t next = cd + 46 + u16(cd + 28) + u16(cd + 30) + u16(cd + 32);
    if (z.substr(cd + 46, u16(cd + 28)) != name) {
      cd = next;
      continue;
    }
    found = true;
    put32(cd + 24, declared);
    put32(local + 22, declared);
    if ((u16(local + 6) & 0x8) != 0) {  // a data descriptor follows the data
      size_t dd = local + 30 + u16(local + 26) + u16(local + 28) + csize;
      if (u32(dd) == 0x08074b50u) {
        dd += 4;
      }
      ASSERT_EQ(u32(dd + 4), csize) << "a zip64 data descriptor";
      put32(dd + 8, declared);
    }
    cd = next;
  }
  ASSERT_TRUE(found) << name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << z;
}

}  // namespace brellox::install::testing
