// A disk that fills up while a pairing is stored: the earlier pairing still opens and no
// temporary is left. The full disk is a file-size limit with SIGXFSZ ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "pairing/file_store.h"
#include "pairing/seal.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::pairing {
namespace {

// Limits the size of files this process writes while it lives. Nothing else in the test
// process writes a file meanwhile, and no assertion runs inside the scope.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    prev_ = ::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~fileSizeLimit() {
    if (ok_) {
      (void)::setrlimit(RLIMIT_FSIZE, &old_);
    }
    ::signal(SIGXFSZ, prev_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t prev_;
  bool ok_ = false;
};

TEST(PairingFullDisk, FailedPutKeepsEarlierPairingAndLeavesNoTemporary) {
  testing::TempDir tmp;
  fs::path dir = tmp / "Brellox" / "pairings";
  constexpr std::string_view kProfile = "profile_0123456789";
  constexpr std::string_view kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto s = NewSealedStore(dir, Backend::KeyFile, nullptr);
  ASSERT_TRUE(s->Put(kProfile, kSecret));
  const std::string before = testing::ReadAll(dir / kProfile);
  const auto names = testing::Names(dir);

  Result<void> replaced, added;
  bool limited;
  {
    fileSizeLimit lim(8);
    limited = lim.ok();
    replaced = s->Put(kProfile, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8");
    added = s->Put("other_profile_0123", kSecret);
  }
  ASSERT_TRUE(limited);
  EXPECT_FALSE(replaced);
  EXPECT_FALSE(added);
  EXPECT_EQ(testing::ReadAll(dir / kProfile), before);
  EXPECT_EQ(testing::Names(dir), names);
  auto got = s->Get(kProfile);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kSecret);
  EXPECT_FALSE(s->Get("other_profile_0123"));
  // A new store (a later run) opens it too.
  got = NewSealedStore(dir, Backend::KeyFile, nullptr)->Get(kProfile);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kSecret);
}

}  // namespace
}  // namespace brellox::pairing
