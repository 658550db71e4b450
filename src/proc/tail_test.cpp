/*
 * Checks that the tail holds exactly the newest bytes for different write sizes, and that its
 * limit holds while another thread writes.
 */
#include "proc/tail.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brellox::proc {
namespace {

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += static_cast<char>('a' + i % 26);
  }
  return s;
}

TEST(Tail, KeepsTheLastBytes) {
  const std::string all = pattern(10000);
  // Sizes 1 and 333 build the tail from many appends, 4096 equals the limit, and 10000 exceeds it
  // in one write.
  for (size_t chunk : {size_t{1}, size_t{333}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(chunk);
    Tail t(4096);
    for (size_t i = 0; i < all.size(); i += chunk) {
      std::string_view piece = std::string_view(all).substr(i, chunk);
      ASSERT_TRUE(t.Write(piece));
    }
    EXPECT_EQ(t.String(), all.substr(all.size() - 4096));
  }
}

TEST(Tail, WriteAndStringFromTwoTasks) {
  auto t = NewTail(64);
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) {
      (void)t->Write(pattern(static_cast<size_t>(i % 100)));
    }
  });
  for (int i = 0; i < 2000; i++) {
    EXPECT_LE(t->String().size(), 64U);
  }
  writer.join();
  // The final write alone brings 99 bytes (1999 % 100), so the tail must be full.
  EXPECT_EQ(t->String().size(), 64U);
}

}  // namespace
}  // namespace brellox::proc
