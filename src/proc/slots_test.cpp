/*
 * Tests the lock files at three levels: TryLock on a single path, Slots within this process, and
 * Slots against a helper process. The helper is started with a command word and reports over its
 * standard output, so the tests read a line from it before relying on its state. Each test works
 * in its own temporary folder, which keeps the machine-wide names from colliding.
 */
#include "proc/slots.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "proc/child.h"
#include "proc/test_support.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

const std::string kHelper = BRELLOX_PROC_HELPER;

int modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Reports an error as a test failure and then returns a default Lock, so callers can go on to ask
// Acquired() without checking a Result.
Lock acquire(const Slots& s, std::string_view name) {
  auto l = s.Acquire(name);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : Lock();
}

TEST(TryLock, ExcludesAndReleases) {
  testing::TempDir dir;
  fs::path p = dir / "x.lock";
  auto a = TryLock(p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Acquired());
  EXPECT_EQ(modeOf(p), 0600);
  auto b = TryLock(p);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Acquired());
  a->Release();
  // Releasing twice must do no harm: the file can still be locked again below.
  a->Release();
  auto c = TryLock(p);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Acquired());
}

TEST(TryLock, MissingFolderIsAnError) {
  testing::TempDir dir;
  auto l = TryLock(dir / "nope" / "x.lock");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("open "), std::string::npos);
}

TEST(Slots, TwoPerNameAndFreedOnRelease) {
  testing::TempDir dir;
  // Neither run nor deep exists yet; Acquire has to create both, and both are checked for 0700
  // below.
  Slots s{dir / "run" / "deep", 2};
  Lock one = acquire(s, "codex");
  Lock two = acquire(s, "codex");
  ASSERT_TRUE(one.Acquired());
  ASSERT_TRUE(two.Acquired());
  EXPECT_EQ(one.Path().filename(), "codex.slot1.lock");
  EXPECT_EQ(two.Path().filename(), "codex.slot2.lock");
  EXPECT_EQ(modeOf(dir / "run"), 0700);
  EXPECT_EQ(modeOf(s.Dir), 0700);

  // Both slots are held, so a third attempt comes back unacquired rather than as an error. The
  // limit counts per name, which leaves claude-code unaffected.
  EXPECT_FALSE(acquire(s, "codex").Acquired());
  EXPECT_TRUE(acquire(s, "claude-code").Acquired());

  one.Release();
  // Slot 2 is still held here, so getting slot1 again shows that each search starts from 1.
  Lock again = acquire(s, "codex");
  ASSERT_TRUE(again.Acquired());
  EXPECT_EQ(again.Path().filename(), "codex.slot1.lock");
}

TEST(Slots, Exclusive) {
  testing::TempDir dir;
  Slots s{dir.path(), 2};
  auto a = s.Exclusive("install.codex");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Acquired());
  EXPECT_EQ(a->Path().filename(), "install.codex.lock");
  auto b = s.Exclusive("install.codex");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Acquired());
  auto other = s.Exclusive("signin.codex");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Acquired());
}

TEST(Slots, HeldByAnotherProcessUntilItDies) {
  testing::TempDir dir;
  Slots s{dir / "run", 2};
  auto holder = Start(kHelper, {"hold", s.Dir.string(), "codex", "2"}, {}, "");
  ASSERT_TRUE(holder) << holder.error().Text();
  // Waiting for this line keeps the test from trying the slots before the helper has taken them.
  ASSERT_EQ(readLine((*holder)->Stdout), "held");

  EXPECT_FALSE(acquire(s, "codex").Acquired());
  EXPECT_TRUE(acquire(s, "claude-code").Acquired());

  (*holder)->Kill();
  // A killed child makes Wait report failure. Waiting also ensures that the process has ended
  // before the slot is tried again.
  EXPECT_FALSE((*holder)->Wait());
  EXPECT_TRUE(acquire(s, "codex").Acquired());
}

TEST(Slots, ALockHeldHereDoesNotLeakIntoAChild) {
  testing::TempDir dir;
  // With a single slot there is no second one to fall back on if the first stays locked.
  Slots s{dir.path(), 1};
  Lock mine = acquire(s, "codex");
  ASSERT_TRUE(mine.Acquired());
  auto child = Start(kHelper, {"echo"}, {}, "");
  ASSERT_TRUE(child);
  mine.Release();
  // Had the child inherited the lock file, the slot would still be taken.
  EXPECT_TRUE(acquire(s, "codex").Acquired());
  (void)(*child)->Stdin.Close();
  EXPECT_TRUE((*child)->Wait());
}

}  // namespace
}  // namespace brellox::proc
