#include "base/io.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#endif

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brellox::io {
namespace {

using namespace std::chrono_literals;

// Both ends of a fresh pipe as files.
struct Pair {
  std::unique_ptr<File> r;
  std::unique_ptr<File> w;
  Pair() {
    auto p = NewPipe();
    EXPECT_TRUE(p) << p.error().Text();
    r = std::make_unique<File>(p->r.Release(), "in");
    w = std::make_unique<File>(p->w.Release(), "out");
  }
};

TEST(File, ABlockedReadReturnsWhenClosedOrItsTokenFires) {
  struct Case {
    const char* name;
    bool byToken;
    std::string want;
  } cases[] = {
      {"closed", false, "read in: file already closed"},
      {"token", true, "context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    auto [tok, cancel] = Token().WithCancel();
    auto [returned, markReturned] = Token().WithCancel();
    Result<size_t> r = 0;
    std::thread reader([&, markReturned = markReturned] {
      char buf[16];
      r = p.r->Read(tok, buf);
      markReturned();
    });
    // The reader may or may not be inside its read yet; either way it must come back.
    if (tc.byToken) {
      cancel();
    } else {
      EXPECT_TRUE(p.r->Close());
    }
    bool back = returned.WaitFor(10s);
    EXPECT_TRUE(back);
    if (!back) {
      (void)p.w->Close();  // lets a stuck reader go, so the test ends either way
    }
    reader.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.want);
    EXPECT_EQ(r.error().Is(ErrClosed()), !tc.byToken);
  }
}

TEST(File, ReadsWhatWasWrittenThenTheEnd) {
  Pair p;
  ASSERT_TRUE(p.w->Write("hello"));
  ASSERT_TRUE(p.w->Close());
  EXPECT_FALSE(p.w->Close());
  char buf[16];
  auto n = p.r->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  auto end = p.r->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0U);
}

TEST(File, WriteWithoutAReaderFailsWithoutASignal) {
  Pair p;
  ASSERT_TRUE(p.r->Close());
  auto w = p.w->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("write out: ")) << w.error().Text();
#if !defined(_WIN32)
  EXPECT_EQ(w.error().Text(), "write out: Broken pipe");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
#endif
}

#if !defined(_WIN32)
TEST(File, AWouldBlockWriteWaitsAndGoesOn) {
  // A non-blocking pipe that fills: the write waits for the reader instead of failing.
  auto out = NewPipe();
  ASSERT_TRUE(out);
  int w = static_cast<int>(out->w.Get());
  ASSERT_EQ(::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK), 0);
  File reader(out->r.Release(), "in");
  const std::string data(1 << 20, 'z');
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    while (true) {
      auto n = reader.Read(buf);
      if (!n || *n == 0) {
        return;
      }
      got.append(buf, *n);
    }
  });
  EXPECT_TRUE(WriteAll(out->w.Get(), data));
  out->w.Close();
  drain.join();
  EXPECT_EQ(got.size(), data.size());
}

TEST(File, ReadingEndsWhenTheWritersAreGoneThoughTheFarEndIsHeld) {
  Pair p;
  auto gone = NewPipe();
  ASSERT_TRUE(gone);
  p.r->EndWhenGone(gone->r.Get());
  ASSERT_TRUE(p.w->Write("last"));
  gone->w.Close();  // the tree has ended; p.w stays open
  char buf[16];
  auto n = p.r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "last");
  auto end = p.r->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0U);
}
#endif

TEST(Copy, CopiesUntilTheEnd) {
  Pair p;
  Pair q;
  ASSERT_TRUE(p.w->Write("abc"));
  ASSERT_TRUE(p.w->Close());
  auto n = Copy(*q.w, *p.r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3U);
  ASSERT_TRUE(q.w->Close());
  char buf[8];
  auto got = q.r->Read(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "abc");
}

}  // namespace
}  // namespace brellox::io
