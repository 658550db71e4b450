#include "proc/scratch.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/owner.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

int modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MkTemp, PrivateAndUnique) {
  auto a = MkTemp("brellox-run-");
  auto b = MkTemp("brellox-run-");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), TempDir());
  EXPECT_TRUE(a->filename().string().starts_with("brellox-run-"));
  EXPECT_GT(a->filename().string().size(), std::string("brellox-run-").size());
  EXPECT_EQ(modeOf(*a), 0700);
  EXPECT_TRUE(RemoveAll(*a));
  EXPECT_TRUE(RemoveAll(*b));
}

// A new turn folder first removes those of companions that ended, never a sign-in folder: the
// terminal started for it may outlive its companion.
TEST(MkTemp, RemovesTheFoldersOfEndedMakersFirst) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  Owner ended = SelfOwner();
  ended.Start += 1;
  const std::string gone = OwnerMark(ended) + "00";
  fs::create_directories(tmp / ("brellox-turn-" + gone) / "x");
  fs::create_directories(tmp / ("brellox-signin-" + gone));
  auto own = MkTemp("brellox-turn-");
  ASSERT_TRUE(own);
  auto again = MkTemp("brellox-signin-");
  ASSERT_TRUE(again);
  std::vector<std::string> want{"brellox-signin-" + gone, again->filename().string(),
                                own->filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::Names(tmp.path()), want);
}

TEST(WritePrivate, CreatesAndTruncates) {
  testing::TempDir dir;
  fs::path p = dir / "system.txt";
  ASSERT_TRUE(WritePrivate(p, "a longer first text"));
  ASSERT_TRUE(WritePrivate(p, "short"));
  EXPECT_EQ(testing::ReadAll(p), "short");
  EXPECT_EQ(modeOf(p), 0600);
  EXPECT_FALSE(WritePrivate(dir / "missing" / "f", "x"));
}

}  // namespace
}  // namespace brellox::proc
