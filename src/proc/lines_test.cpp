#include "proc/lines.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brellox::proc {
namespace {

// Hands out its text at most chunk bytes at a time, then ends or fails.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, size_t chunk, std::optional<std::string> failWith = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(failWith)) {}
  using Reader::Read;
  Result<size_t> Read(std::span<char> out) override {
    char* buf = out.data();
    size_t n = out.size();
    if (pos_ == text_.size()) {
      if (fail_) {
        return Fail(*fail_);
      }
      return 0;
    }
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t chunk_;
  std::optional<std::string> fail_;
  size_t pos_ = 0;
};

TEST(ReadLines, Cases) {
  const std::string big(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    std::string err;  // "" for none
    size_t limit = kMaxLineBytes;
    std::optional<std::string> failWith = std::nullopt;
  } cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}, ""},
      {"two carriage returns", "x\r\r\n", {"x"}, ""},
      {"empty line", "\nz\n", {"", "z"}, ""},
      {"unterminated last line", "a\nb\r", {"a", "b"}, ""},
      {"empty input", "", {}, ""},
      {"line longer than the buffer", big + "\r\n" + "after\n", {big, "after"}, ""},
      {"line at the limit", "012345678\n", {"012345678"}, "", 10},
      {"line over the limit", "ok\n0123456789\nnever\n", {"ok"}, "proc: output line too long", 10},
      {"unterminated line over the limit", "0123456789A", {}, "proc: output line too long", 10},
      {"long line over the limit", big + "\n", {}, "proc: output line too long", big.size()},
      {"read error after a piece", "a\nrest", {"a", "rest"}, "boom", kMaxLineBytes, "boom"},
  };
  for (const auto& tc : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(tc.name) + ", chunk " + std::to_string(chunk));
      ChunkReader r(tc.input, chunk, tc.failWith);
      std::vector<std::string> got;
      auto res = ReadLines(
          r, [&](std::string_view l) { got.emplace_back(l); }, tc.limit);
      EXPECT_EQ(got.size(), tc.want.size());
      EXPECT_TRUE(got == tc.want);
      EXPECT_EQ(res ? "" : res.error().Text(), tc.err);
    }
  }
}

TEST(ReadLines, TooLongIsItsSentinel) {
  ChunkReader r("0123456789\n", 64);
  auto res = ReadLines(
      r, [](std::string_view) {}, 5);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrLineTooLong()));
}

TEST(ReadLines, BufferedReaderKeepsWhatWasReadAhead) {
  // A reader that fails once mid-stream and then goes on, as a caller retrying would see it.
  class Flaky : public Reader {
   public:
    using Reader::Read;
    Result<size_t> Read(std::span<char> out) override {
      char* buf = out.data();
      size_t n = out.size();
      calls_++;
      if (calls_ == 1) {
        return ChunkReader("one\ntw", 64).Read(buf, n);
      }
      if (calls_ == 2) {
        return Fail("hiccup");
      }
      if (calls_ == 3) {
        return ChunkReader("o\nthree\n", 64).Read(buf, n);
      }
      return 0;
    }

   private:
    int calls_ = 0;
  } src;
  BufferedReader b(src);
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) { got.emplace_back(l); };
  auto first = ReadLines(b, collect);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "hiccup");
  EXPECT_TRUE(ReadLines(b, collect));
  // The unterminated "tw" was handed out at the error; nothing was read twice or lost.
  EXPECT_EQ(got, (std::vector<std::string>{"one", "tw", "o", "three"}));
}

}  // namespace
}  // namespace brellox::proc
