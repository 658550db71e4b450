#include "base/owner.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox {
namespace {

// This process's id with another start time: a process that had the id before and has ended.
Owner ended() {
  Owner o = SelfOwner();
  o.Start += 1;
  return o;
}

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

TEST(Owner, MarkNamesThisProcessAndParsesBack) {
  auto name = OwnedName(".state-");
  ASSERT_TRUE(name);
  ASSERT_TRUE(name->starts_with(".state-" + OwnerMark(SelfOwner())));
  auto o = ParseOwnerMark(std::string_view(*name).substr(7));
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, SelfOwner());
  EXPECT_TRUE(OwnerRunning(SelfOwner()));
  for (std::string_view rest : {"", "abc", "12.", "12.5.ff", "0.5.1.ff", "12.x.1.ff", "-1.2.1.ff"}) {
    EXPECT_FALSE(ParseOwnerMark(rest)) << rest;
  }
}

TEST(Owner, SweepRemovesOnlyWhatEndedMakersLeft) {
  if (SelfOwner().Start == 0) {
    GTEST_SKIP() << "this system does not tell a process's start time";
  }
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string gone = OwnerMark(ended());
  const std::string mine = OwnerMark(SelfOwner());
  touch(dir / (".state-" + gone + "aa"));
  fs::create_directories(dir / (".update-" + gone + "bb") / "out");
  touch(dir / (".update-" + gone + "bb") / "out" / "program");
  touch(dir / (".state-" + mine + "cc"));
  touch(dir / ".state-unmarked-fresh");
  // A maker in another process-id space cannot be looked up: treated as unmarked.
  Owner elsewhere = ended();
  elsewhere.Space += 1;
  const std::string foreign = ".state-" + OwnerMark(elsewhere) + "ff";
  touch(dir / foreign);
  touch(dir / ".state-unmarked-old");
  fs::last_write_time(dir / ".state-unmarked-old",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  touch(dir / (".pair-" + gone + "dd"));  // a prefix not asked for
  touch(dir / "state.json");
  size_t leftovers = 3;
#if !defined(_WIN32)
  // A link is removed itself; what it points to stays.
  touch(outside / "keep");
  fs::create_directory_symlink(outside.path(), dir / (".update-" + gone + "ee"));
  leftovers++;
#endif

  auto removed = SweepLeftovers(dir.path(), std::vector<std::string_view>{".state-", ".update-"});
  EXPECT_EQ(removed.size(), leftovers);
  std::vector<std::string> kept{".pair-" + gone + "dd", foreign, ".state-" + mine + "cc",
                                ".state-unmarked-fresh", "state.json"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(testing::Names(dir.path()), kept);
#if !defined(_WIN32)
  EXPECT_TRUE(fs::exists(outside / "keep"));
#endif
}

#if !defined(_WIN32)
// The temporary of a process killed while it held it goes; while the process runs it stays.
TEST(Owner, KilledMakersTemporaryIsSwept) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto name = OwnedName(".pairing.key-");
    if (name) {
      std::ofstream(dir / *name) << std::string(32, '\x01');
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(SweepLeftovers(dir.path(), ".pairing.key-").empty());
  EXPECT_EQ(testing::Names(dir.path()).size(), 1u);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(SweepLeftovers(dir.path(), ".pairing.key-").size(), 1u);
  EXPECT_TRUE(testing::Names(dir.path()).empty());
}
#endif

}  // namespace
}  // namespace brellox
