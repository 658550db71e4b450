#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <thread>

#include <gtest/gtest.h>

#include "nm/stream.h"

namespace brellox::nm {
namespace {

// An anonymous pipe as the browser gives the port, as C runtime descriptors.
struct pipeFds {
  int r = -1, w = -1;
  pipeFds() {
    HANDLE hr = nullptr, hw = nullptr;
    EXPECT_TRUE(CreatePipe(&hr, &hw, nullptr, 0));
    r = _open_osfhandle(reinterpret_cast<intptr_t>(hr), _O_RDONLY | _O_BINARY);
    w = _open_osfhandle(reinterpret_cast<intptr_t>(hw), _O_WRONLY | _O_BINARY);
  }
  ~pipeFds() {
    closeWrite();
    if (r >= 0) {
      _close(r);
    }
  }
  void closeWrite() {
    if (w >= 0) {
      _close(std::exchange(w, -1));
    }
  }
};

TEST(FdStreamWin32, BytesPassUnchangedThenEnd) {
  pipeFds p;
  FdSink sink(p.w);
  // Line ends and a Ctrl-Z stay as they are: the frames are binary.
  std::string sent("a\nb\r\n\x1a\0z", 8);
  ASSERT_TRUE(sink.Write(sent));
  p.closeWrite();
  FdSource src(p.r);
  std::string got;
  char buf[3];
  while (true) {
    auto n = src.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) {
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, sent);
}

TEST(FdStreamWin32, CloseWakesABlockedRead) {
  pipeFds p;
  FdSource src(p.r);
  Result<size_t> r = 0;
  std::thread reader([&] {
    char buf[16];
    r = src.Read(buf);
  });
  // The reader may or may not be inside its read yet; either way it must come back closed.
  src.Close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read /dev/stdin: file already closed");
  char buf[1];
  EXPECT_FALSE(src.Read(buf));
}

}  // namespace
}  // namespace brellox::nm
