// A disk that fills up while the log appends: the lines already in the file stay, the line
// is still kept in memory, and logging goes on once there is room, with no line glued to a
// fragment the full disk left. The full disk is a file-size limit with SIGXFSZ ignored.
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

// room: bytes of the next line that still fit. A line cut by the full disk leaves its fragment,
// which the next line ends with a newline, so the next line is whole on a line of its own.
TEST(LogFullDisk, AppendsAfterTheDiskFilledKeepWholeLines) {
  for (size_t room : {size_t{0}, size_t{1}, size_t{10}}) {
    SCOPED_TRACE(room);
    testing::TempDir tmp;
    Log log(tmp / "companion.log");
    log.Print("first line");
    log.Print("second line");
    const std::string before = testing::ReadAll(log.File());
    ASSERT_NE(before.find("second line"), std::string::npos);

    bool limited;
    {
      fileSizeLimit lim(before.size() + room);
      limited = lim.ok();
      log.Print("cut by the full disk");
      log.Print("lost to the full disk");
    }
    ASSERT_TRUE(limited);
    const auto mem = log.Lines(0);
    ASSERT_EQ(mem.size(), 4u);
    EXPECT_TRUE(mem[2].ends_with("cut by the full disk")) << mem[2];
    EXPECT_TRUE(mem[3].ends_with("lost to the full disk")) << mem[3];
    const std::string fragment = mem[2].substr(0, room);
    EXPECT_EQ(testing::ReadAll(log.File()), before + fragment);

    log.Print("after the disk has room");
    log.Print("and the next");
    const auto all = log.Lines(0);
    ASSERT_EQ(all.size(), 6u);
    const std::string ended = room == 0 ? "" : fragment + "\n";
    EXPECT_EQ(testing::ReadAll(log.File()), before + ended + all[4] + "\n" + all[5] + "\n");
  }
}

}  // namespace
}  // namespace brellox::diagnostics
