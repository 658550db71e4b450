#include <windows.h>

#include <sddl.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "proc/child.h"
#include "proc/scratch.h"
#include "proc/slots.h"
#include "proc/test_support.h"
#include "proc/win32.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

std::string helper() {
  return testing::BesideSelf("brellox_proc_helper.exe");
}

// Another process that tries the lock and says whether it got it; it keeps what it got until
// its input closes.
struct otherProcess {
  std::shared_ptr<Child> c;
  std::string said;
  explicit otherProcess(const fs::path& lock) {
    auto s = Start(helper(), {"lock", lock.string()}, testing::OwnEnv(), "");
    EXPECT_TRUE(s) << s.error().Text();
    if (s) {
      c = *s;
      said = readLine(c->Stdout);
    }
  }
  ~otherProcess() { end(); }
  void end() {
    if (c) {
      (void)c->Stdin.Close();
      (void)c->Wait();
      c.reset();
    }
  }
};

std::string sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) {
    return "?";
  }
  std::string out = win32::Narrow(s);
  LocalFree(s);
  return out;
}

// The SIDs that the file's access list lets in.
std::set<std::string> allowed(const fs::path& p) {
  std::set<std::string> out;
  DWORD size = 0;
  GetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<char> buf(size);
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buf.data());
  if (size == 0 ||
      !GetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, sd, size, &size)) {
    return out;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
        ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      out.insert(sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
  }
  return out;
}

// Only the current user and the system are let in: none of the parent folder's entries.
bool ownerOnly(const fs::path& p) {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  std::string user = sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  return allowed(p) == std::set<std::string>{user, "S-1-5-18"};
}

TEST(TryLockWin32, OneHolderAcrossProcesses) {
  testing::TempDir dir;
  fs::path p = dir / "codex.slot1.lock";

  // Held here: the other process does not get it.
  auto mine = TryLock(p);
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_TRUE(mine->Acquired());
  EXPECT_TRUE(ownerOnly(p));
  {
    otherProcess other(p);
    EXPECT_EQ(other.said, "not held");
  }
  // A second open in this process is refused as well.
  auto again = TryLock(p);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Acquired());

  // Released here: the other process gets it, and then this one does not.
  mine->Release();
  otherProcess holder(p);
  EXPECT_EQ(holder.said, "held");
  auto meanwhile = TryLock(p);
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(meanwhile->Acquired());

  // Its end frees the lock, however it ended.
  holder.c->Kill();
  holder.end();
  auto after = TryLock(p);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Acquired());
}

TEST(TryLockWin32, MissingFolderIsAnError) {
  testing::TempDir dir;
  auto l = TryLock(dir / "nope" / "x.lock");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("open ")) << l.error().Text();
}

TEST(SlotsWin32, TwoPerNameInAPrivateFolder) {
  testing::TempDir dir;
  Slots s{dir / "run" / "deep", 2};
  auto one = s.Acquire("codex");
  auto two = s.Acquire("codex");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->Acquired() && two->Acquired());
  EXPECT_EQ(two->Path().filename(), "codex.slot2.lock");
  EXPECT_TRUE(ownerOnly(dir / "run"));
  EXPECT_TRUE(ownerOnly(s.Dir));
  EXPECT_FALSE(s.Acquire("codex")->Acquired());
  EXPECT_TRUE(s.Acquire("claude-code")->Acquired());
  one->Release();
  auto again = s.Acquire("codex");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path().filename(), "codex.slot1.lock");
}

TEST(ScratchWin32, PrivateFolderAndFiles) {
  auto d = MkTemp("brellox-run-");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->parent_path(), TempDir());
  EXPECT_TRUE(d->filename().string().starts_with("brellox-run-"));
  EXPECT_TRUE(ownerOnly(*d));
  ASSERT_TRUE(WritePrivate(*d / "system.txt", "a longer first text"));
  ASSERT_TRUE(WritePrivate(*d / "system.txt", "short"));
  EXPECT_EQ(*ReadFile(*d / "system.txt"), "short");
  EXPECT_TRUE(ownerOnly(*d / "system.txt"));
  EXPECT_TRUE(RemoveAll(*d));
}

}  // namespace
}  // namespace brellox::proc
