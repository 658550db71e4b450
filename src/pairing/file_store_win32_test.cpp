/*
 * Tests the pairing file store with Windows DPAPI as its sealing step. Two tests build a store
 * over a temporary folder and look at both sides of it: what Get returns, and the raw bytes Put
 * left on disk, which are opened again with a direct system call. The last test takes the store
 * from Default and seals in memory only, so it puts no pairing in the user's own folder.
 */
#include <windows.h>

#include <dpapi.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "pairing/file_store.h"
#include "pairing/pairing.h"
#include "testing/temp_dir.h"
#include "testing/support.h"

namespace brellox::pairing {
namespace {

constexpr std::string_view kProfile = "profile_0123456789";
constexpr std::string_view kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
constexpr std::string_view kSecret2 = "ICIaReQrIsggQYflDZ7sFsGuMtL4FMR3ZBp6Pie9Bk1";

FileStore dpapiStore(fs::path dir) {
  FileStore s;
  s.Dir = std::move(dir);
  // Both hooks ignore their first argument, so here the sealed bytes are not tied to a profile
  // name.
  s.protect = [](std::string_view, std::string_view b) { return dpapiProtect(b); };
  s.open = [](std::string_view, std::string_view b) { return dpapiUnprotect(b); };
  return s;
}

// CryptUnprotectData with an entropy of the caller's choosing.
bool opensWith(std::string_view sealed, std::string entropy) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{0, nullptr};
  BOOL ok =
      CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The system allocates the output buffer, and the caller has to release it with LocalFree.
  if (out.pbData != nullptr) {
    LocalFree(out.pbData);
  }
  return ok != 0;
}

TEST(DPAPIStore, RoundTripWithoutAClearCopy) {
  testing::TempDir tmp;
  fs::path dir = tmp / "Brellox" / "pairings";
  FileStore s = dpapiStore(dir);
  ASSERT_TRUE(s.Put(kProfile, kSecret));
  auto got = s.Get(kProfile);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kSecret);

  auto raw = ReadFile(dir / kProfile);
  ASSERT_TRUE(raw);
  std::string bytes = *decode32(kSecret);
  // The whole text, its first 12 characters and the first 8 decoded bytes are each searched for,
  // so a partial or decoded copy is caught too.
  EXPECT_EQ(raw->find(kSecret), std::string::npos);
  EXPECT_EQ(raw->find(kSecret.substr(0, 12)), std::string::npos);
  EXPECT_EQ(raw->find(bytes.substr(0, 8)), std::string::npos);

  // Bound to the built-in entropy: the same blob does not open with another one.
  EXPECT_TRUE(opensWith(*raw, std::string(kEntropy)));
  EXPECT_FALSE(opensWith(*raw, "another-entropy-text"));
  EXPECT_FALSE(opensWith(*raw, ""));

  // A second Put replaces the first and leaves no temporary file behind.
  ASSERT_TRUE(s.Put(kProfile, kSecret2));
  EXPECT_EQ(*s.Get(kProfile), kSecret2);
  EXPECT_EQ(testing::Names(dir), std::vector<std::string>{std::string(kProfile)});
}

TEST(DPAPIStore, Errors) {
  testing::TempDir tmp;
  fs::path dir = tmp / "pairings";
  FileStore s = dpapiStore(dir);
  ASSERT_TRUE(s.DeleteAll());  // never created

  auto missing = s.Get(kProfile);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));

  ASSERT_TRUE(s.Put(kProfile, kSecret));
  auto raw = ReadFile(dir / kProfile);
  ASSERT_TRUE(raw);
  std::string damaged = *raw;
  // Flipping one bit in the middle keeps the file's length, so the failure has to come from
  // DPAPI's own integrity check.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  testing::WriteFile(dir / kProfile, damaged);
  auto bad = s.Get(kProfile);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("CryptUnprotectData failed: ")) << bad.error().Text();

  ASSERT_TRUE(s.DeleteAll());
  // DeleteAll removes the folder itself, not just the files in it.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DPAPIStore, DefaultIsTheDPAPIStoreInLocalAppData) {
  auto s = Default({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir.filename(), "pairings");
  EXPECT_EQ(s->Dir.parent_path().filename(), "Brellox");
  auto sealed = s->protect("profile_0123456789", kSecret);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(*s->open("profile_0123456789", *sealed), kSecret);
}

}  // namespace
}  // namespace brellox::pairing
