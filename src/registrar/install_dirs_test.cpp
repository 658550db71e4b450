/*
 * Checks staging, switching, copying and pruning of version folders against real files in a
 * temporary folder. The fixture gives each test its own companion root; a test fills it with
 * version folders, calls the functions with that root and then compares listings, contents, modes
 * or inodes. The system kind is passed as a string, so the Windows copy-and-swap and the link
 * switch both run in one build. Where a whole listing is compared, a leftover temporary entry
 * fails the test just as a missing folder would.
 */
#include "registrar/install_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/files.h"
#include "registrar/registrar.h"
#include "registrar/test_support.h"
#include "testing/temp_dir.h"

namespace brellox::registrar {
namespace {

using testing::ReadAll;
using testing::WriteFile;

#if defined(_WIN32)
// The file's identity on its volume, Windows' counterpart of the inode.
uint64_t inode(const fs::path& p) {
  // Access 0 asks for metadata only, and the backup-semantics flag lets the call open folders as
  // well as files.
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << p;
  CloseHandle(h);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}
#else
ino_t inode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}
#endif

bool anyStartsWith(const std::vector<std::string>& names, std::string_view prefix) {
  for (const auto& n : names) {
    if (n.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

class InstallDirs : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in the order they
  // are declared.
  fs::path root = tmp / "companion";

  // Enough for Stage alone: Stage runs no command, so the null runner is not called, and the linux
  // kind gives the staged program its name without ".exe".
  Registrar make(std::string version) {
    Registrar r = New(nullptr, "linux", std::move(version));
    r.Root = root;
    r.Exe = VERSION_HELPER;
    return r;
  }

  // A version folder holding a program and a private file in a sub-folder.
  void installVersion(const std::string& v) {
    fs::path dir = root / v;
    // The version is part of each file's text, so a test can tell which version "current" leads
    // to. The two modes differ, so a copy that gave every file one mode would be noticed.
    WriteFile(dir / "brellox-companion.exe", "program " + v);
    fs::permissions(dir / "brellox-companion.exe", static_cast<fs::perms>(0755));
    WriteFile(dir / "lib" / (v + ".dat"), "data " + v);
    fs::permissions(dir / "lib" / (v + ".dat"), static_cast<fs::perms>(0600));
  }
};

// Stage must see that source and destination are one file and leave it alone. The inode shows it:
// copyFile renames a new file into place, and that file exists beside the old one for a moment, so
// it would have another inode.
TEST_F(InstallDirs, StageCopiesNothingWhenTheProgramRunsFromItsOwnFolder) {
  Registrar first = make("2.0.0");
  auto dir = first.Stage();
  ASSERT_TRUE(dir) << dir.error().Text();
  fs::path program = root / "2.0.0" / "brellox-companion";
  auto before = inode(program);
  ASSERT_TRUE(SwitchCurrent("linux", "2.0.0", root));

  // Directly, and through the "current" link the browsers start.
  for (fs::path exe : {program, root / "current" / "brellox-companion"}) {
    SCOPED_TRACE(exe.string());
    Registrar again = make("2.0.0");
    // Stage resolves links in Exe first, so the path through "current" also ends at
    // root/2.0.0/brellox-companion before the two files are compared.
    again.Exe = exe;
    auto staged = again.Stage();
    ASSERT_TRUE(staged) << staged.error().Text();
    EXPECT_EQ(*staged, root / "2.0.0");
    EXPECT_EQ(inode(program), before);
    EXPECT_EQ(Names(root / "2.0.0"), std::vector<std::string>{"brellox-companion"});
  }
}

TEST_F(InstallDirs, StageReplacesAnEarlierCopyAndDefaultsToTheRunningProgram) {
  // This file is not the helper, so Stage has to go through copyFile and replace it.
  WriteFile(root / "2.0.0" / "brellox-companion", "old");
  auto dir = make("2.0.0").Stage();
  ASSERT_TRUE(dir) << dir.error().Text();
  fs::path program = root / "2.0.0" / "brellox-companion";
  EXPECT_EQ(ReadAll(program), ReadAll(VERSION_HELPER));
  EXPECT_EQ(Mode(program), 0755u);

  Registrar self = make("3.0.0");
  // With Exe empty, Stage asks runningProgram, which here is the test program itself. The expected
  // size comes from /proc/self/exe, Linux's link to the running program.
  self.Exe.clear();
  auto staged = self.Stage();
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(fs::file_size(root / "3.0.0" / "brellox-companion"),
            fs::file_size(fs::read_symlink("/proc/self/exe")));
}

TEST_F(InstallDirs, CopyFile) {
  fs::path src = WriteFile(tmp / "src", "new content");
  // Longer than the new content on purpose: overwriting in place without truncating would leave a
  // tail of the old text.
  fs::path dst = WriteFile(tmp / "out" / "dst", "old content that is longer");
  ASSERT_TRUE(copyFile(src, dst, static_cast<fs::perms>(0700)));
  EXPECT_EQ(ReadAll(dst), "new content");
  EXPECT_EQ(Mode(dst), 0700u);
  EXPECT_EQ(Names(tmp / "out"), std::vector<std::string>{"dst"});

  fs::path empty = WriteFile(tmp / "empty", "");
  ASSERT_TRUE(copyFile(empty, dst, static_cast<fs::perms>(0644)));
  EXPECT_EQ(ReadAll(dst), "");

  // The missing source must keep its not-exist error, so that callers can tell it from other
  // failures.
  auto missing = copyFile(tmp / "nothing", dst, static_cast<fs::perms>(0644));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
  // copyFile does not make the destination's folder; Stage calls MakeDirs before it for this
  // reason.
  EXPECT_FALSE(copyFile(src, tmp / "no-folder" / "dst", static_cast<fs::perms>(0644)));
  // Neither failed copy leaves a ".copy-" file behind.
  EXPECT_EQ(Names(tmp / "out"), std::vector<std::string>{"dst"});
}

// Identity counts, not content: a and b hold the same byte but are two files. The false answer for
// a missing path is what makes Stage copy when the destination does not exist yet.
TEST_F(InstallDirs, SameFile) {
  fs::path a = WriteFile(tmp / "a", "x");
  fs::path b = WriteFile(tmp / "b", "x");
  fs::create_symlink(a, tmp / "link");
  EXPECT_TRUE(sameFile(a, tmp / "link"));
  EXPECT_TRUE(sameFile(a, tmp / "." / "a"));
  EXPECT_FALSE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, tmp / "missing"));
}

TEST_F(InstallDirs, SwitchToAVersionThatIsNotInstalled) {
  installVersion("1.0.0");
  // Two traps besides a plainly missing version: 3.0.0 exists but is a file, and an empty version
  // makes root / v name the root itself, which is a folder.
  WriteFile(root / "3.0.0", "a file, not a folder");
  for (std::string goos : {"windows", "linux"}) {
    for (std::string v : {"2.0.0", "3.0.0", ""}) {
      SCOPED_TRACE(goos + " " + v);
      auto r = SwitchCurrent(goos, v, root);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "version " + v + " is not installed");
      EXPECT_EQ(Names(root), (std::vector<std::string>{"1.0.0", "3.0.0"}));
    }
  }
}

TEST_F(InstallDirs, LinkSwitchPointsAtTheBareVersionName) {
  installVersion("1.0.0");
  installVersion("2.0.0");
  // The repeated 2.0.0 switches to the version that is already current, which must succeed as
  // well.
  for (std::string v : {"1.0.0", "2.0.0", "2.0.0"}) {
    ASSERT_TRUE(SwitchCurrent("darwin", v, root));
    // read_symlink returns the stored text, so an absolute target would fail here although it
    // leads to the same folder.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path(v));
    EXPECT_EQ(ReadAll(root / "current" / "brellox-companion.exe"), "program " + v);
    EXPECT_FALSE(anyStartsWith(Names(root), ".current-"));
  }
  // A relative link survives the root moving.
  fs::rename(root, tmp / "moved");
  EXPECT_EQ(ReadAll(tmp / "moved" / "current" / "brellox-companion.exe"), "program 2.0.0");
}

TEST_F(InstallDirs, WindowsSwitchCopiesAndSwaps) {
  installVersion("1.0.0");
  installVersion("2.0.0");
  // Leftovers of an interrupted switch are cleared.
  WriteFile(root / "current.next" / "stale", "x");
  WriteFile(root / "current.prev" / "stale", "x");
  for (std::string v : {"1.0.0", "2.0.0", "2.0.0"}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(SwitchCurrent("windows", v, root));
    fs::path current = root / "current";
    EXPECT_FALSE(fs::is_symlink(current));
    EXPECT_EQ(Names(root), (std::vector<std::string>{"1.0.0", "2.0.0", "current"}));
    EXPECT_EQ(Names(current), (std::vector<std::string>{"brellox-companion.exe", "lib"}));
    // The data file's name differs by version, so copying 2.0.0 into the old folder instead of
    // swapping folders would show 1.0.0.dat beside 2.0.0.dat.
    EXPECT_EQ(Names(current / "lib"), std::vector<std::string>{v + ".dat"});
    EXPECT_EQ(ReadAll(current / "brellox-companion.exe"), "program " + v);
#if !defined(_WIN32)
    // Windows keeps no mode bits to copy.
    EXPECT_EQ(Mode(current / "brellox-companion.exe"), 0755u);
    EXPECT_EQ(Mode(current / "lib" / (v + ".dat")), 0600u);
    EXPECT_EQ(Mode(current / "lib"), 0755u);
#endif
  }
}

TEST_F(InstallDirs, WindowsFailedCopyLeavesCurrentAlone) {
  installVersion("1.0.0");
  ASSERT_TRUE(SwitchCurrent("windows", "1.0.0", root));
  installVersion("2.0.0");
  // A link to a missing target makes the copy of 2.0.0 fail with a not-exist error.
  fs::create_symlink(tmp / "gone", root / "2.0.0" / "broken");

  auto r = SwitchCurrent("windows", "2.0.0", root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Text();
  EXPECT_EQ(ReadAll(root / "current" / "brellox-companion.exe"), "program 1.0.0");
  // The copy fails before any rename, so the old "current" was not moved.
  EXPECT_FALSE(fs::exists(root / "current.prev"));

  // The next switch clears the partial copy.
  fs::remove(root / "2.0.0" / "broken");
  ASSERT_TRUE(SwitchCurrent("windows", "2.0.0", root));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"1.0.0", "2.0.0", "current"}));
}

TEST_F(InstallDirs, Prune) {
  struct row {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> keep;
    std::vector<std::string> left;  // sorted by name
  };
  // Places are counted from the newest version down. In the first row 3.0.0 and 2.5.0 take the two
  // places, 2.0.0 stays because it is in keep, and 1.0.0 goes, so three folders are left. Versions
  // compare as numbers: 1.10.0 is newer than 1.9.0, although as text it sorts before it.
  std::vector<row> rows = {
      {"keep an older version",
       {"3.0.0", "2.5.0", "2.0.0", "1.0.0"},
       {"2.0.0"},
       {"2.0.0", "2.5.0", "3.0.0"}},
      {"keep the newest", {"1.0.0", "2.0.0", "2.5.0", "3.0.0"}, {"3.0.0"}, {"2.5.0", "3.0.0"}},
      {"numeric order", {"1.9.0", "1.10.0", "1.2.0"}, {}, {"1.10.0", "1.9.0"}},
      {"names that are not versions go first",
       {"latest", "2.0.0", "beta", "1.0.0"},
       {"2.0.0"},
       {"1.0.0", "2.0.0"}},
      {"a kept name that is not a version",
       {"dev", "3.0.0", "2.0.0", "1.0.0"},
       {"dev"},
       {"2.0.0", "3.0.0", "dev"}},
      {"special folders stay and are not counted",
       {"2.0.0", "1.0.0", "0.5.0", ".tmp-1", ".update-x", "current", "current.next",
        "current.prev"},
       {"2.0.0"},
       {".tmp-1", ".update-x", "1.0.0", "2.0.0", "current", "current.next", "current.prev"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // value() throws when the removal fails, so a row cannot run on folders left by the row
    // before.
    RemoveAll(root).value();
    for (const auto& f : r.folders) {
      WriteFile(root / f / "file", f);
    }
    Prune(r.keep, root);
    EXPECT_EQ(Names(root), r.left);
  }

  // Plain files and links are not version folders: they are neither counted nor removed.
  RemoveAll(root).value();
  for (std::string v : {"3.0.0", "2.0.0", "1.0.0"}) {
    WriteFile(root / v / "file", v);
  }
  // If this file and the 8.0.0 link counted as versions, they would take both places as the newest
  // and 2.0.0 would be removed.
  WriteFile(root / "9.0.0", "a plain file");
  fs::create_symlink("3.0.0", root / "8.0.0");
  Prune({"3.0.0"}, root);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "3.0.0", "8.0.0", "9.0.0"}));

  Prune({"1.0.0"}, tmp / "no-root");  // nothing to read: nothing happens
}

}  // namespace
}  // namespace brellox::registrar
