/*
 * Checks writing, reading, creating and removing files against a real temporary folder, by what is
 * left on disk: contents, permission bits and stray entries. Both the success path and the failing
 * rename must leave no temporary file behind.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace brellox {
namespace {

int modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as plain 0600.
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesAndLeavesNothing) {
  testing::TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(AtomicWriteFile(target, "one", ".state-", fs::perms(0600)));
  ASSERT_TRUE(AtomicWriteFile(target, "two", ".state-", fs::perms(0600)));
  EXPECT_EQ(testing::ReadAll(target), "two");
  EXPECT_EQ(modeOf(target), 0600);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) {
    entries++;
  }
  // Two writes and one entry: each temporary file became the target instead of staying beside it.
  EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteFailedRenameCleansUp) {
  testing::TempDir dir;
  fs::path target = dir / "occupied";
  fs::create_directories(target / "inside");  // renaming a file over a non-empty folder fails
  auto r = AtomicWriteFile(target, "x", ".state-", fs::perms(0600));
  ASSERT_FALSE(r);
  for (auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-"));
  }
}

TEST(Files, PrivateDirsAndFiles) {
  testing::TempDir dir;
  fs::path deep = dir / "a/b/c";
  ASSERT_TRUE(MakePrivateDirs(deep));
  EXPECT_EQ(modeOf(deep), 0700);
  // The parents made on the way must be private too, not just the last folder.
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  ASSERT_TRUE(WritePrivateFile(deep / "f", "secret"));
  EXPECT_EQ(modeOf(deep / "f"), 0600);
  EXPECT_EQ(*ReadFile(deep / "f"), "secret");
  auto missing = ReadFile(deep / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_TRUE(RemoveAll(dir / "a"));
  EXPECT_TRUE(RemoveAll(dir / "a"));  // missing is fine
  EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace brellox
