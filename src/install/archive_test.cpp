#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/test_archives.h"
#include "testing/temp_dir.h"

namespace brellox::install {
namespace {

using ::brellox::testing::ReadAll;
using ::brellox::testing::TempDir;
using testing::Item;
using testing::WriteArchive;

bool isLink(const fs::path& p) {
  return fs::is_symlink(fs::symlink_status(p));
}

TEST(InstallUnpack, WritesTheTreeAndSkipsWhatHasNoPlace) {
  TempDir t;
  fs::path tgz = t / "p.tar.gz";
  WriteArchive(tgz, {
                        {.name = "./", .type = 'd'},
                        {.name = "./bin/", .type = 'd'},
                        {.name = "./bin/codex", .body = "#!/bin/sh\n", .mode = 0755},
                        {.name = "lib/deep/data.txt", .body = "data"},  // no folder entries
                        {.name = "bin/tool", .type = 'l', .link = "../lib/deep/data.txt"},
                        {.name = "lib/same", .body = "first"},
                        {.name = "lib/same", .body = "second"},  // a later member replaces
                        {.name = "hard", .type = 'h', .link = "/etc/passwd"},
                        {.name = "dev", .type = 'c'},
                        {.name = "fifo", .type = 'p'},
                        {.name = "a/..", .type = 'd'},
                    });
  fs::path out = t / "stage" / "package";
  ASSERT_TRUE(unpackTarGz(tgz, out).has_value());

  EXPECT_EQ(fs::status(out.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadAll(out / "bin" / "codex"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(out / "bin" / "codex").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(out / "lib/deep/data.txt").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));
  ASSERT_TRUE(isLink(out / "bin" / "tool"));
  EXPECT_EQ(fs::read_symlink(out / "bin" / "tool"), "../lib/deep/data.txt");
  EXPECT_EQ(ReadAll(out / "bin" / "tool"), "data");
  EXPECT_EQ(ReadAll(out / "lib" / "same"), "second");
  for (const char* skipped : {"hard", "dev", "fifo", "a"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / skipped))) << skipped;
  }
}

TEST(InstallUnpack, RefusesWhatLeavesTheFolder) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"climbing name",
       {{.name = "ok"}, {.name = "../evil"}},
       R"(entry "../evil" leaves the folder)"},
      {"climbing inside",
       {{.name = "a/b/../../../evil"}},
       R"(entry "a/b/../../../evil" leaves the folder)"},
      {"absolute name", {{.name = "/tmp/evil"}}, R"(entry "/tmp/evil" leaves the folder)"},
      {"absolute link",
       {{.name = "l", .type = 'l', .link = "/etc"}},
       R"(link "l" leaves the folder)"},
      {"climbing link",
       {{.name = "bin/l", .type = 'l', .link = "../../x"}},
       R"(link "bin/l" leaves the folder)"},
      {"file through an earlier link",
       {{.name = "sub/", .type = 'd'}, {.name = "x", .type = 'l', .link = "sub/y"}, {.name = "x"}},
       R"(entry "x" is written through a link)"},
      {"folder through an earlier link",
       {{.name = "sub/", .type = 'd'}, {.name = "d", .type = 'l', .link = "sub"}, {.name = "d/f"}},
       R"(entry "d/f" is written through a link)"},
      // Each link looks harmless by its text; together they lead above the folder.
      {"chain of links",
       {{.name = "sub/u", .type = 'l', .link = "../v"},
        {.name = "w", .type = 'l', .link = "sub/u/../.."}},
       R"(link "w" leaves the folder)"},
      {"chain made in the other order",
       {{.name = "w", .type = 'l', .link = "sub/u/../.."},
        {.name = "sub/u", .type = 'l', .link = "../v"}},
       R"(link "w" leaves the folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::path tgz = t / "p.tar.gz";
    WriteArchive(tgz, c.items);
    fs::path out = t / "out";
    auto r = unpackTarGz(tgz, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_FALSE(fs::exists(t / "evil"));
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "evil"));
  }
}

// Every entry counts, folders and the kinds that are skipped too. The limit is a setting; the
// installs' own is checked with entries that cost no file.
TEST(InstallUnpack, EntryLimit) {
  std::vector<Item> items = {{.name = "d/", .type = 'd'},
                             {.name = "hard", .type = 'h', .link = "d/f0"},
                             {.name = "dev", .type = 'c'}};
  for (int i = 0; items.size() < 20; ++i) {
    items.push_back({.name = fmt::format("d{}/f{}", i % 5, i)});
  }
  for (size_t n : {20, 21}) {
    SCOPED_TRACE(n);
    TempDir t;
    if (n == 21) {
      items.push_back({.name = "last"});
    }
    WriteArchive(t / "p.tar.gz", items);
    auto r = Extract(t / "p.tar.gz", ArchiveFormat::TarGz, t / "out", {.MaxEntries = 20});
    if (n == 20) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(fs::exists(t / "out" / "d1" / "f16"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "too many entries");
      EXPECT_FALSE(fs::exists(t / "out" / "last"));
    }
  }

  EXPECT_EQ(ExtractOptions{}.MaxEntries, 20000);
  for (int n : {20000, 20001}) {
    SCOPED_TRACE(n);
    TempDir t;
    WriteArchive(t / "p.tar.gz", std::vector<Item>(n, {.name = "dev", .type = 'c'}));
    auto r = unpackTarGz(t / "p.tar.gz", t / "out");
    if (n == 20000) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "too many entries");
    }
  }
}

TEST(InstallUnpack, SizeLimit) {
  TempDir t;
  // Only the header: the declared size is refused before any data is read.
  WriteArchive(t / "big.tar.gz", {{.name = "huge", .size = kMaxUnpackedBytes + 1}});
  auto r = unpackTarGz(t / "big.tar.gz", t / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "archive is too large");
  EXPECT_FALSE(fs::exists(t / "out" / "huge"));

  // The cap is on the running total of all files.
  WriteArchive(t / "two.tar.gz", {{.name = "a", .body = "12345"}, {.name = "b", .body = "123456"}});
  EXPECT_TRUE(Extract(t / "two.tar.gz", ArchiveFormat::TarGz, t / "o1", {.MaxBytes = 11}));
  r = Extract(t / "two.tar.gz", ArchiveFormat::TarGz, t / "o2", {.MaxBytes = 10});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "archive is too large");
}

// A zip entry's data can inflate to more than its headers declare: writing stops at the declared
// size, however much more follows.
TEST(InstallUnpack, ZipEntryLongerThanDeclared) {
  TempDir t;
  const std::string body(4 << 20, '\0');  // a few KiB deflated
  WriteArchive(t / "honest.zip", {{.name = "before", .body = "12345"}, {.name = "big", .body = body}},
               true);
  auto r = Extract(t / "honest.zip", ArchiveFormat::Zip, t / "o1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(fs::file_size(t / "o1" / "big"), body.size());

  fs::copy_file(t / "honest.zip", t / "lying.zip");
  testing::DeclareZipSize(t / "lying.zip", "big", 1000);
  // No budget, and one that the declared sizes fill exactly.
  for (int64_t budget : {int64_t{0}, int64_t{1005}}) {
    SCOPED_TRACE(budget);
    fs::path out = t / fmt::format("o{}", budget);
    r = Extract(t / "lying.zip", ArchiveFormat::Zip, out, {.MaxBytes = budget});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              (out / "big").string() + ": archive entry holds more than the declared 1000 bytes");
    EXPECT_EQ(fs::file_size(out / "big"), 1000u);
    EXPECT_EQ(ReadAll(out / "before"), "12345");
  }
}

TEST(InstallUnpack, TruncatedOrDamagedArchive) {
  TempDir t;
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7919 % 26));
  }
  WriteArchive(t / "p.tar.gz", {{.name = "a", .body = big}, {.name = "b", .body = big}});
  std::string whole = ReadAll(t / "p.tar.gz");
  ::brellox::testing::WriteFile(t / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  auto r = unpackTarGz(t / "cut.tar.gz", t / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Text().empty());

  ::brellox::testing::WriteFile(t / "junk.tar.gz", "not an archive at all");
  EXPECT_FALSE(unpackTarGz(t / "junk.tar.gz", t / "out2").has_value());
  EXPECT_FALSE(unpackTarGz(t / "missing.tar.gz", t / "out3").has_value());
}

TEST(InstallWalk, ZipAndTarEntriesInOrderAndStop) {
  TempDir t;
  std::vector<Item> items = {
      {.name = "dir/", .type = 'd'},
      {.name = "dir/companion", .body = "program", .mode = 0755},
      {.name = "link", .type = 'l', .link = "dir/companion"},
      {.name = "after", .body = "never read"},
  };
  for (ArchiveFormat f : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
    fs::path a = t / (f == ArchiveFormat::Zip ? "r.zip" : "r.tar.gz");
    WriteArchive(a, items, f == ArchiveFormat::Zip);
    std::vector<std::string> seen;
    std::string body;
    auto r = Walk(a, f, [&](const Entry& e, EntryData& data) -> Result<Visit> {
      seen.push_back(fmt::format("{}:{}:{}", e.Name, static_cast<int>(e.Kind), e.LinkTarget));
      if (e.Kind == EntryKind::File) {
        body.resize(64);
        BRELLOX_ASSIGN_OR_RETURN(size_t n, data.Read(body.data(), body.size()));
        body.resize(n);
        EXPECT_EQ(e.Mode & 0777, 0755u);
        return Visit::Stop;
      }
      return Visit::Next;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(seen, (std::vector<std::string>{"dir/:1:", "dir/companion:0:"}));
    EXPECT_EQ(body, "program");

    // The visitor's error ends the walk unchanged; the entry cap applies to Walk too.
    static const Error stop("visitor says no");
    r = Walk(a, f,
             [&](const Entry&, EntryData&) -> Result<Visit> { return std::unexpected(stop); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(stop));
    r = Walk(a, f, [&](const Entry&, EntryData&) -> Result<Visit> { return Visit::Next; },
             {.MaxEntries = 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "too many entries");
  }
}

// libarchive is loaded by the first walk: without it the walk fails naming the library, and
// nothing is visited.
TEST(InstallWalk, WithoutLibarchiveFailsNamingTheLibrary) {
  TempDir t;
  WriteArchive(t / "p.tar.gz", {{.name = "a", .body = "x"}});
  for (std::string lib : {"libbrellox-no-such-archive.so.13", "libz.so.1"}) {
    int visited = 0;
    auto r = Walk(t / "p.tar.gz", ArchiveFormat::TarGz,
                  [&](const Entry&, EntryData&) -> Result<Visit> {
                    visited++;
                    return Visit::Next;
                  },
                  {.Library = lib});
    ASSERT_FALSE(r.has_value()) << lib;
    EXPECT_TRUE(r.error().Text().starts_with(lib + " could not be loaded: ")) << r.error().Text();
    EXPECT_EQ(visited, 0);
  }
}

TEST(InstallWalk, CancelledTokenEndsTheWalk) {
  TempDir t;
  WriteArchive(t / "p.tar.gz", {{.name = "a", .body = "x"}});
  auto [tok, cancel] = Token().WithCancel();
  cancel();
  auto r = Extract(t / "p.tar.gz", ArchiveFormat::TarGz, t / "out", {.Cancel = tok});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errs::Cancelled()));
  EXPECT_FALSE(fs::exists(t / "out" / "a"));
}

}  // namespace
}  // namespace brellox::install
