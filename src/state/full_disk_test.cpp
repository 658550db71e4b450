// A disk that fills up during a state write: the earlier file stays whole and no temporary is
// left. The full disk is a file-size limit (with SIGXFSZ ignored, writes past it fail with
// EFBIG), so the test needs no mount and runs unprivileged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "state/state.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::state {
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

TEST(StateFullDisk, FailedWriteKeepsEarlierFileAndLeavesNoTemporary) {
  testing::TempDir tmp;
  Store store(tmp / "state.json");
  ASSERT_TRUE(store.Update([](State& s) { s.Selected["codex"] = {"/p", "managed"}; }));
  const std::string before = testing::ReadAll(store.Path);

  Result<void> r;
  bool limited;
  {
    // Smaller than the new text, which grows by a long path.
    fileSizeLimit lim(before.size());
    limited = lim.ok();
    r = store.Update([](State& s) {
      s.Selected["claude"] = {"/" + std::string(4096, 'x'), "managed"};
    });
  }
  ASSERT_TRUE(limited);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("File too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(testing::ReadAll(store.Path), before);
  EXPECT_EQ(testing::Names(tmp.path()), (std::vector<std::string>{"state.json", "state.json.lock"}));
  EXPECT_EQ(store.Get().Selected.count("claude"), 0u);

  // With room again the next update goes through.
  ASSERT_TRUE(store.Update([](State& s) { s.Selected["claude"] = {"/c", "managed"}; }));
  EXPECT_EQ(store.Get().Selected.size(), 2u);
}

}  // namespace
}  // namespace brellox::state
