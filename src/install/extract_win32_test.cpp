#include <gtest/gtest.h>

#include "install/archive.h"
#include "install/test_archives.h"
#include "testing/temp_dir.h"

namespace brellox::install {
namespace {

using brellox::testing::ReadAll;
using brellox::testing::TempDir;
using testing::WriteArchive;

// Files and folders are written; links are checked by their text and not made.
TEST(InstallUnpackWindows, WritesFilesAndMakesNoLinks) {
  TempDir t;
  fs::path tgz = t / "p.tar.gz";
  WriteArchive(tgz, {
                        {.name = "./bin/", .type = 'd'},
                        {.name = "./bin/codex.exe", .body = "MZ", .mode = 0755},
                        {.name = "lib/deep/data.txt", .body = "data"},
                        {.name = "bin/tool", .type = 'l', .link = "../lib/deep/data.txt"},
                        {.name = "lib/same", .body = "first"},
                        {.name = "lib/same", .body = "second"},
                        {.name = "hard", .type = 'h', .link = "lib/same"},
                    });
  fs::path out = t / "stage" / "package";
  ASSERT_TRUE(unpackTarGz(tgz, out).has_value());
  EXPECT_EQ(ReadAll(out / "bin" / "codex.exe"), "MZ");
  EXPECT_EQ(ReadAll(out / "lib" / "deep" / "data.txt"), "data");
  EXPECT_EQ(ReadAll(out / "lib" / "same"), "second");
  EXPECT_FALSE(fs::exists(out / "bin" / "tool"));
  EXPECT_FALSE(fs::exists(out / "hard"));
}

// Names Windows would read as leaving the folder, or as another place.
TEST(InstallUnpackWindows, RefusesWhatLeavesTheFolder) {
  struct Case {
    testing::Item item;
    const char* want;
  } cases[] = {
      {{.name = "../x", .body = "x"}, "entry \"../x\" leaves the folder"},
      // libarchive on Windows hands backslashes over as slashes.
      {{.name = "a\\..\\..\\x", .body = "x"}, "entry \"a/../../x\" leaves the folder"},
      {{.name = "C:/x", .body = "x"}, "entry \"C:/x\" leaves the folder"},
      {{.name = "\\x", .body = "x"}, "entry \"/x\" leaves the folder"},
      {{.name = "f:stream", .body = "x"}, "entry \"f:stream\" leaves the folder"},
      {{.name = "l", .type = 'l', .link = "C:/Windows"}, "link \"l\" leaves the folder"},
      {{.name = "d/l", .type = 'l', .link = "../../x"}, "link \"d/l\" leaves the folder"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path tgz = t / "p.tar.gz";
    WriteArchive(tgz, {c.item});
    auto r = unpackTarGz(tgz, t / "out");
    ASSERT_FALSE(r) << c.item.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.item.name;
    EXPECT_FALSE(fs::exists(t / "x")) << c.item.name;
  }
}

}  // namespace
}  // namespace brellox::install
