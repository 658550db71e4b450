/*
 * Runs unpack on real archives written to a temporary folder and looks at what lands in out. The
 * first test covers the choice by URL and which entry is taken, the second a release file that is
 * the program itself, and the third the archives that must be refused. Expected messages are
 * compared in full, so a refusal for the wrong reason fails the test.
 */
#include "update/unpack.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "update/test_archive.h"

namespace brellox::update {
namespace {

using testing::ReadAll;
using testing::WriteFile;

constexpr const char* kExe = "brellox-companion";

TEST(Unpack, TakesTheFirstProgramEntryByTheURLsKindOfFile) {
  struct Case {
    const char* name;
    Format format;
    std::string url;
    std::vector<Entry> entries;
  };
  // Contents differ where a name appears twice: "program" marks the entry that should win and
  // "second" or "2" the one that comes later. Depth does not matter, since in the zip row the
  // entry inside a folder beats the later one at the top.
  const Case cases[] = {
      {"tar.gz, program in a folder",
       Format::TarGz,
       "https://h/c-3.0.0.tar.gz",
       {{"c/", "", Entry::Dir},
        {"c/README", "read me"},
        {"c/brellox-companion", "program"},
        {"c/x/brellox-companion", "second"}}},
      {".tgz in capitals with a query",
       Format::TarGz,
       "https://h/c.TGZ?sig=a.b",
       {{"brellox-companion", "program"}}},
      {"zip",
       Format::Zip,
       "https://h/c.zip",
       {{"c/", "", Entry::Dir}, {"c/brellox-companion", "program"}, {"brellox-companion", "2"}}},
      {".ZIP in capitals with a query",
       Format::Zip,
       "https://h/c.ZIP?token=1",
       {{"./brellox-companion", "program"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    WriteArchive(tmp / "download", c.format, c.entries);
    fs::create_directory(tmp / "out");
    auto r = unpack(tmp / "download", c.url, tmp / "out", kExe);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(tmp / "out" / kExe), "program");
#if !defined(_WIN32)
    // Windows keeps no execute bits.
    struct stat st;
    ASSERT_EQ(::stat((tmp / "out" / kExe).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
    // The folder and README entries must leave nothing behind; out holds the program and no more.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "out"), fs::directory_iterator()), 1);
  }
}

TEST(Unpack, AnyOtherURLIsTheProgramItself) {
  testing::TempDir tmp;
  WriteFile(tmp / "download", "the program");
  fs::create_directory(tmp / "out");
  // ".tar.gz" only in the query does not make an archive.
  ASSERT_TRUE(unpack(tmp / "download", "https://h/brellox?f=.tar.gz", tmp / "out", kExe));
  EXPECT_EQ(ReadAll(tmp / "out" / kExe), "the program");

  // The missing file shows up as an open error although opening is not a separate step in unpack:
  // mustOpen keeps the error and copyOut gets it from its first read.
  auto r = unpack(tmp / "missing", "https://h/brellox", tmp / "out", kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), PathError("open", tmp / "missing", ENOENT).Text());
}

TEST(Unpack, RefusesArchivesHoldingMoreThanTheProgram) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  };
  // In the rows for a later link and a climbing folder the program itself is fine, so they show
  // that one bad entry anywhere is enough. In the first row a folder has the program's name and
  // must not be taken for it.
  const std::vector<Case> cases = {
      {"no program",
       {{"c/README", "x"}, {"c/brellox-companion/", "", Entry::Dir}},
       "the archive has no brellox-companion"},
      {"program as a link",
       {{"brellox-companion", "/bin/sh", Entry::Symlink}},
       "the archive holds a link \"brellox-companion\""},
      {"link after the program",
       {{"brellox-companion", "program"}, {"lib", "/etc", Entry::Symlink}},
       "the archive holds a link \"lib\""},
      {"climbing name",
       {{"../brellox-companion", "program"}},
       "the archive holds an unsafe name \"../brellox-companion\""},
      {"climbing folder",
       {{"c/../../x", "x"}, {"brellox-companion", "program"}},
       "the archive holds an unsafe name \"c/../../x\""},
      {"absolute name",
       {{"/tmp/brellox-companion", "program"}},
       "the archive holds an unsafe name \"/tmp/brellox-companion\""},
  };
  // The same entries are written in both formats and must be refused with the same words, so the
  // rules do not depend on the archive type.
  for (Format format : {Format::TarGz, Format::Zip}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == Format::Zip ? " (zip)" : " (tar.gz)"));
      testing::TempDir tmp;
      WriteArchive(tmp / "download", format, c.entries);
      fs::create_directory(tmp / "out");
      auto r =
          unpack(tmp / "download", format == Format::Zip ? "https://h/c.zip" : "https://h/c.tar.gz",
                 tmp / "out", kExe);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // Hard links and special files exist in tar only.
  testing::TempDir tmp;
  // The link has the program's name and points at a harmless regular file in the same archive. It
  // is refused all the same, because links are turned down by kind and not by target.
  WriteArchive(tmp / "hardlink", Format::TarGz,
               {{"a", "program"}, {"brellox-companion", "a", Entry::Hardlink}});
  auto r = unpack(tmp / "hardlink", "https://h/c.tar.gz", tmp.path(), kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the archive holds a link \"brellox-companion\"");
  // The pipe follows a good program, which has been copied out by the time the walk reaches the
  // pipe and fails.
  WriteArchive(tmp / "fifo", Format::TarGz,
               {{"brellox-companion", "program"}, {"pipe", "", Entry::Fifo}});
  r = unpack(tmp / "fifo", "https://h/c.tar.gz", tmp.path(), kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the archive holds a special file \"pipe\"");
  // Not an archive at all.
  WriteFile(tmp / "junk", "this is not gzip");
  // The URL decides the format, so the same bytes are tried as both. No text is compared here,
  // just that the call fails.
  EXPECT_FALSE(unpack(tmp / "junk", "https://h/c.tar.gz", tmp.path(), kExe));
  EXPECT_FALSE(unpack(tmp / "junk", "https://h/c.zip", tmp.path(), kExe));
}

}  // namespace
}  // namespace brellox::update
