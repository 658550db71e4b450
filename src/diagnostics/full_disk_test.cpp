// A disk that fills up while the log appends: the lines already in the file stay, the line
// is still kept in memory, and logging goes on once there is room. The full disk is a
// file-size limit with SIGXFSZ ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "testing/temp_dir.h"

namespace brellox::diagnostics {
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

TEST(LogFullDisk, FailedAppendKeepsEarlierLines) {
  testing::TempDir tmp;
  Log log(tmp / "companion.log");
  log.Print("first line");
  log.Print("second line");
  const std::string before = testing::ReadAll(log.File());
  ASSERT_NE(before.find("second line"), std::string::npos);

  bool limited;
  {
    fileSizeLimit lim(before.size());
    limited = lim.ok();
    log.Print("lost to the full disk");
  }
  ASSERT_TRUE(limited);
  EXPECT_EQ(testing::ReadAll(log.File()), before);
  ASSERT_EQ(log.Lines(0).size(), 3u);
  EXPECT_NE(log.Lines(0)[2].find("lost to the full disk"), std::string::npos);

  log.Print("after the disk has room");
  const std::string after = testing::ReadAll(log.File());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_NE(after.find("after the disk has room"), std::string::npos);
}

}  // namespace
}  // namespace brellox::diagnostics
