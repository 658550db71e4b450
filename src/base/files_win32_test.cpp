// What 0700 and 0600 become on Windows: an access list of the file's own that lets in the
// current user and the system only.

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/win32.h"
#include "testing/temp_dir.h"

namespace brellox {
namespace {

struct access {
  std::set<std::string> allowed;  // SIDs with an allowing entry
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

access accessOf(const fs::path& p) {
  access a;
  DWORD size = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  GetFileSecurityW(p.wstring().c_str(), what, nullptr, 0, &size);
  std::vector<char> buf(size);
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buf.data());
  bool ok = size > 0 && GetFileSecurityW(p.wstring().c_str(), what, sd, size, &size);
  EXPECT_TRUE(ok) << p;
  if (!ok) {
    return a;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
        ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      a.allowed.insert(sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
  }
  return a;
}

std::string currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buf[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

std::set<std::string> privateSet() {
  return {currentUser(), "S-1-5-18"};
}

// Wine keeps the entries of a list but not its protected mark, so the mark is checked on the
// descriptor that is handed to the system, and the result by its entries: none of the parent
// folder's got in.
void expectPrivate(const fs::path& p) {
  SCOPED_TRACE(p.string());
  EXPECT_EQ(accessOf(p).allowed, privateSet());
}

TEST(FilesWin32, TheOwnerOnlyListIsProtected) {
  SECURITY_ATTRIBUTES* sa = win32::PrivateAttributes();
  ASSERT_NE(sa, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  EXPECT_FALSE(sa->bInheritHandle);
  EXPECT_TRUE(win32::OwnerOnly(fs::perms(0600)));
  EXPECT_TRUE(win32::OwnerOnly(fs::perms(0700)));
  EXPECT_FALSE(win32::OwnerOnly(fs::perms(0644)));
  EXPECT_FALSE(win32::OwnerOnly(fs::perms(0755)));
}

TEST(FilesWin32, PrivateDirsAndFilesAdmitOnlyTheUser) {
  testing::TempDir dir;
  fs::path deep = dir / "a" / "b";
  ASSERT_TRUE(MakePrivateDirs(deep));
  expectPrivate(dir / "a");
  expectPrivate(deep);
  ASSERT_TRUE(WritePrivateFile(deep / "f", "secret"));
  expectPrivate(deep / "f");
  EXPECT_EQ(*ReadFile(deep / "f"), "secret");

  // A file that was there before is made private when it is rewritten.
  fs::path shared = testing::WriteFile(dir / "shared", "old");
  EXPECT_NE(accessOf(shared).allowed, privateSet());
  ASSERT_TRUE(WritePrivateFile(shared, "new"));
  expectPrivate(shared);
  EXPECT_EQ(*ReadFile(shared), "new");
}

TEST(FilesWin32, AtomicWritePrivateOrInherited) {
  testing::TempDir dir;
  fs::path secret = dir / "secret";
  ASSERT_TRUE(AtomicWriteFile(secret, "one", ".pair-", fs::perms(0600)));
  ASSERT_TRUE(AtomicWriteFile(secret, "two", ".pair-", fs::perms(0600)));
  EXPECT_EQ(*ReadFile(secret), "two");
  expectPrivate(secret);

  fs::path manifest = dir / "manifest.json";
  ASSERT_TRUE(AtomicWriteFile(manifest, "{}", ".copy-", fs::perms(0644)));
  EXPECT_NE(accessOf(manifest).allowed, privateSet());

  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) {
    entries++;
  }
  EXPECT_EQ(entries, 2);
}

TEST(FilesWin32, Errors) {
  testing::TempDir dir;
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("open ")) << missing.error().Text();

  // Renaming over a folder fails; the temporary file goes with the failure.
  fs::create_directories(dir / "occupied" / "inside");
  auto r = AtomicWriteFile(dir / "occupied", "x", ".state-", fs::perms(0600));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("rename ")) << r.error().Text();
  for (auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-"));
  }

  auto file = testing::WriteFile(dir / "file", "x");
  EXPECT_FALSE(MakePrivateDirs(file / "sub"));
  ASSERT_TRUE(RemoveAll(dir / "occupied"));
  EXPECT_TRUE(RemoveAll(dir / "occupied"));
}

TEST(FilesWin32, TempDirIsTheFolderItself) {
  fs::path t = TempDir();
  EXPECT_TRUE(fs::is_directory(t)) << t;
  std::string s = t.string();
  ASSERT_FALSE(s.empty());
  EXPECT_NE(s.back(), '\\');
}

TEST(FilesWin32, NonASCIINamesRoundTrip) {
  testing::TempDir dir;
  fs::path p = dir.path() / fs::path(u8"r\u00e9sum\u00e9-\u6587");
  ASSERT_TRUE(AtomicWriteFile(p, "x", ".state-", fs::perms(0600)));
  EXPECT_EQ(*ReadFile(p), "x");
  EXPECT_TRUE(fs::exists(fs::path(win32::Widen(p.string()))));
}

// Sets one variable of the process's environment in UTF-16 (what the code under test reads)
// for the length of a test; none removes it.
class wideEnv {
 public:
  wideEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need != 0) {
      std::wstring old(need, L'\0');
      old.resize(GetEnvironmentVariableW(name, old.data(), need));
      old_ = old;
    }
    set(value);
  }
  ~wideEnv() { set(old_); }
  wideEnv(const wideEnv&) = delete;
  wideEnv& operator=(const wideEnv&) = delete;

 private:
  void set(const std::optional<std::wstring>& v) {
    SetEnvironmentVariableW(name_, v ? v->c_str() : nullptr);
  }
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A folder name the ANSI code page cannot spell, as a user profile may be named.
const wchar_t kWideName[] = L"Zo\u00eb \u6771\u4eac";

TEST(FilesWin32, PathsFromUTF8KeepNonASCIINames) {
  std::string utf8 = "C:\\Users\\Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac";
  fs::path p = PathFromUTF8(utf8);
  EXPECT_EQ(p.wstring(), std::wstring(L"C:\\Users\\") + kWideName);
  // The way back needs no helper: path::string() writes UTF-8.
  EXPECT_EQ(p.string(), utf8);
  EXPECT_EQ(PathFromUTF8("bad \xff").wstring(), L"bad \ufffd");
}

TEST(FilesWin32, EnvironmentIsReadAsUTF16) {
  std::wstring value = std::wstring(L"C:\\Users\\") + kWideName;
  wideEnv set(L"BRELLOX_TEST_VAR", value);
  EXPECT_EQ(LookupEnv("BRELLOX_TEST_VAR"), win32::Narrow(value));
  EXPECT_EQ(LookupEnv("brellox_test_var"), win32::Narrow(value)) << "names ignore letter case";
  wideEnv unset(L"BRELLOX_TEST_VAR", std::nullopt);
  EXPECT_EQ(LookupEnv("BRELLOX_TEST_VAR"), std::nullopt);
}

TEST(FilesWin32, LookPathFindsAProgramUnderANonASCIIFolder) {
  testing::TempDir tmp;
  fs::path bin = tmp.path() / kWideName;
  fs::path program = testing::WriteFile(bin / "brellox-probe.exe", "x");
  wideEnv path(L"PATH", (tmp.path() / "empty").wstring() + L";" + bin.wstring());
  auto found = LookPath("brellox-probe.exe");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->wstring(), program.wstring());
  EXPECT_EQ(LookPath("brellox-absent.exe"), std::nullopt);
}

}  // namespace
}  // namespace brellox
