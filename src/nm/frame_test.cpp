/*
 * Checks the framing from both ends: what the reader returns for whole, oversized and cut-off
 * frames, where long text is cut, and which bytes the JSON writer emits. Reader inputs are
 * assembled in memory, and chunked output is parsed and compared with the source text, so a lost
 * or reordered piece shows as a mismatch. The tests that need the piece budget derive it from a
 * chunk envelope with eight-digit counters, as the splitter does. The writer tests feed what the
 * sink collected back through the reader.
 */
#include "nm/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace brellox::nm {
namespace {

// Low byte first, so 200 becomes C8 00 00 00. Being separate from the payload, it lets a test
// announce a length that the following bytes do not honour.
std::string header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; i++) {
    h[i] = static_cast<char>(n >> (8 * i) & 0xFF);
  }
  return h;
}

std::string frame(std::string_view payload) {
  return header(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

TEST(Reader, FramesLimitsAndEnds) {
  std::string big(101, 'x');
  // With a limit of 100, the 101-byte frame is read and dropped, which keeps "next" reachable. The
  // last header is one above kPlausibleFrame and is refused from its length alone, so it needs no
  // payload.
  StringSource src(frame("{\"a\":1}") + frame("") + frame(big) + frame("next") +
                   header(1073741825));
  Reader r(src, 100);
  EXPECT_EQ(*r.Next(), "{\"a\":1}");
  EXPECT_EQ(*r.Next(), "");
  auto tooLarge = r.Next();
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(tooLarge.error().Is(ErrFrameTooLarge()));
  EXPECT_EQ(*r.Next(), "next");  // still in step after the skip
  auto implausible = r.Next();
  ASSERT_FALSE(implausible);
  EXPECT_EQ(implausible.error().Text(), "nm: frame of 1073741825 bytes is not plausible");
}

TEST(Reader, CutInputs) {
  struct Case {
    std::string name, input;
    const Error* want;
  };
  // A stream ending on a frame boundary, inside a header or right after one counts as a plain end.
  // Only a payload that has begun, here 2 of 5 bytes, gives UnexpectedEOF; a frame being skipped
  // gives EndOfInput even when cut midway.
  for (const auto& c : std::vector<Case>{
           {"empty", "", &errs::EndOfInput()},
           {"header cut after two bytes", header(5).substr(0, 2), &errs::EndOfInput()},
           {"end right after header", header(5), &errs::EndOfInput()},
           {"payload cut", header(5) + "ab", &errs::UnexpectedEOF()},
           {"skipped frame cut", header(200) + "ab", &errs::EndOfInput()},
       }) {
    StringSource src(c.input);
    Reader r(src, 100);
    auto got = r.Next();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(Reader, LimitIsInclusive) {
  StringSource src(frame(std::string(100, 'a')) + header(1073741824));
  Reader r(src, 100);
  EXPECT_EQ(r.Next()->size(), 100u);
  // 1 GiB exactly is skipped (and here cut short), not refused as implausible.
  auto next = r.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(errs::EndOfInput()));
}

TEST(Split, SingleFrameUpToTheLimit) {
  std::string text(900000, 'a');
  auto one = Split("r1", text, 900000);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // Text within the limit comes back untouched, without a chunk envelope; it need not even be
  // JSON.
  EXPECT_EQ((*one)[0], text);
}

// Joins the data of chunk frames and checks their envelope.
std::string join(const std::vector<std::string>& frames, std::string_view id, size_t maxFrame) {
  std::string all;
  for (size_t k = 0; k < frames.size(); k++) {
    EXPECT_LE(frames[k].size(), maxFrame);
    auto c = json::parse(frames[k]);
    EXPECT_EQ(c["v"], 2);
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["type"], "chunk");
    EXPECT_EQ(c["part"], k + 1);
    EXPECT_EQ(c["of"], frames.size());
    all += c["data"].get<std::string>();
  }
  return all;
}

TEST(Split, ChunksJoinBack) {
  // The text is 900012 bytes: 9 before the letters, 900001 letters and 2 after. The envelope for
  // "r1" takes 72, leaving 899928 per piece, hence two frames.
  std::string text = MarshalWire(json{{"text", std::string(900001, 'b')}});
  auto frames = Split("r1", text, 900000);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 2u);
  EXPECT_EQ(join(*frames, "r1", 900000), text);
}

TEST(Split, WorstCaseEscapes) {
  const size_t maxFrame = 1000;
  // Eight digits for both counters reserve the widest envelope the budget allows for. With id "x"
  // it is 71 bytes, which leaves 929 for data.
  size_t overhead = Marshal(ordered_json{{"v", 2},
                                         {"id", "x"},
                                         {"type", "chunk"},
                                         {"part", 99999999},
                                         {"of", 99999999},
                                         {"data", ""}})
                        .size();
  size_t budget = maxFrame - overhead;
  struct Case {
    std::string name, unit;
    size_t maxUnitsPerPiece;
  };
  // Each divisor is the unit's charge: 929 allows 464 quotes, 154 line separators or controls, and
  // 232 four-byte characters. A control is charged 6 even if its short form is written.
  for (const auto& c : std::vector<Case>{
           {"quotes", "\"", budget / 2},
           {"backslashes", "\\", budget / 2},
           {"line separators", "\xE2\x80\xA8", budget / 6},
           {"controls", "\x01", budget / 6},
           {"four-byte characters", "\xF0\x9F\x98\x80", budget / 4},
       }) {
    std::string text;
    while (text.size() < 5000) {
      text += c.unit;
    }
    auto frames = Split("x", text, maxFrame);
    ASSERT_TRUE(frames) << c.name << ": " << frames.error().Text();
    EXPECT_EQ(join(*frames, "x", maxFrame), text) << c.name;
    for (const auto& f : *frames) {
      auto data = json::parse(f)["data"].get<std::string>();
      EXPECT_LE(data.size() / c.unit.size(), c.maxUnitsPerPiece) << c.name;
      EXPECT_EQ(data.size() % c.unit.size(), 0u) << c.name << ": cut inside a character";
    }
  }
}

TEST(Split, CutsWhereTheCharacterByCharacterRuleCuts) {
  // The bulk paths (blocks of sixteen, plain runs) must cut exactly where charging one
  // character at a time does.
  const size_t maxFrame = 700;
  const size_t overhead = Marshal(ordered_json{{"v", 2},
                                               {"id", "x"},
                                               {"type", "chunk"},
                                               {"part", 99999999},
                                               {"of", 99999999},
                                               {"data", ""}})
                              .size();
  const size_t budget = maxFrame - overhead;
  const std::vector<std::string> units = {"a", "bcdefghijklmnopq", "\"", "\\", "\n", "\x01",
                                          "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
  // A fixed seed makes each run use the same texts. Unsigned arithmetic wraps by definition, and
  // the index comes from the upper bits because the low bits of such a generator repeat quickly.
  uint32_t seed = 12345;
  for (int round = 0; round < 20; round++) {
    std::string text;
    while (text.size() < 20000) {
      seed = seed * 1103515245 + 12345;
      text += units[(seed >> 16) % units.size()];
    }
    std::vector<size_t> want;
    size_t charge = 0, start = 0;
    // The reference rule: a character that would push the charge past the budget starts the next
    // piece, and one that lands exactly on it still fits.
    for (size_t i = 0; i < text.size();) {
      Charge c = escapedLen(text, i);
      if (charge + c.cost > budget) {
        want.push_back(i - start);
        start = i;
        charge = 0;
      }
      charge += c.cost;
      i += c.len;
    }
    // The remainder after the last cut is a piece too, just as the splitter appends it after its
    // loop.
    want.push_back(text.size() - start);
    auto frames = Split("x", text, maxFrame);
    ASSERT_TRUE(frames);
    std::vector<size_t> got;
    for (const auto& f : *frames) {
      got.push_back(json::parse(f)["data"].get<std::string>().size());
    }
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(Split, LimitTooSmall) {
  // 100 bytes exceed 60, so chunking is attempted; it needs the 71-byte envelope plus at least 8
  // bytes, 79 in all.
  auto r = Split("x", std::string(100, 'a'), 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nm: frame limit 60 is too small");
}

TEST(Marshal, SameBytesAsTheLibraryWriter) {
  // The fast writer must not move a byte: each value against the reference wire writer.
  std::string controls;
  for (int c = 0; c < 0x20; c++) {
    controls += static_cast<char>(c);
  }
  // The values steer the writer through its different paths. In the 114-byte string the quote at
  // index 100 is the only special byte in its block of sixteen, so it is written by the run scan,
  // not the dense-block path; the 32 controls in a row take the dense one. Invalid UTF-8 makes the
  // fast writer give up and fall back to the library.
  for (const auto& v : std::vector<ordered_json>{
           ordered_json::parse(R"({"v":2,"id":"x","n":-7,"u":18446744073709551615,"f":1.5,
                                   "e":1e300,"t":true,"z":null,"a":[[],{},[1,"2"]]})"),
           ordered_json{{"s", controls + "\x7f\"\\/<>&"}},
           ordered_json{{"s", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC3\xA9\xF0\x9F\x98\x80"}},
           ordered_json{{"k\n\"", std::string(100, 'p') + "\"" + std::string(13, 'q')}},
           ordered_json{{"bad", "a\xFF\xC3" "b\xED\xA0\x80"}},  // invalid UTF-8: replaced
           ordered_json(0.1),
           ordered_json(-0.0),
           ordered_json(std::numeric_limits<double>::quiet_NaN()),
       }) {
    EXPECT_EQ(Marshal(v), MarshalWire(v)) << v.dump();
  }
}

TEST(Split, ChunkRecordsAreTheMarshalledRecord) {
  // The id itself needs escaping: its quote takes 2 bytes and U+2028 takes 6, so the envelope
  // grows to 79 and the budget shrinks to 921. The 3000 letters alone then need four pieces.
  std::string id = "r\"\xE2\x80\xA8";
  std::string text = MarshalWire(json{{"t", std::string(3000, 'x') + "\"\\\n\xE2\x80\xA9"}});
  auto frames = Split(id, text, 1000);
  ASSERT_TRUE(frames);
  ASSERT_GT(frames->size(), 3u);
  size_t at = 0;
  for (size_t k = 0; k < frames->size(); k++) {
    std::string data = json::parse((*frames)[k])["data"];
    EXPECT_EQ((*frames)[k], MarshalWire(ordered_json{{"v", 2},
                                                     {"id", id},
                                                     {"type", "chunk"},
                                                     {"part", k + 1},
                                                     {"of", frames->size()},
                                                     {"data", data}}));
    // Comparing at a running offset proves the pieces are contiguous, and the final check that
    // nothing is left over.
    EXPECT_EQ(text.substr(at, data.size()), data);
    at += data.size();
  }
  EXPECT_EQ(at, text.size());
}

// Counts writes, and keeps the largest.
class CountingSink : public Sink {
 public:
  Result<void> Write(std::string_view data) override {
    writes++;
    largest = std::max(largest, data.size());
    all += data;
    return {};
  }
  int writes = 0;
  size_t largest = 0;
  std::string all;
};

TEST(Writer, OneWritePerFrameAndOnlyOneFrameBuilt) {
  // A long id leaves a small piece budget: many frames, each built and written in turn.
  CountingSink sink;
  Writer w(sink, 2000);
  std::string id(1800, 'i');
  // The envelope takes 1870 bytes, leaving 130 per piece. The 20011-byte message is charged 20015
  // because of its four quotes, which makes 154 frames.
  ordered_json m{{"text", std::string(20000, 'a')}};
  ASSERT_TRUE(w.Send(id, m));
  StringSource src(sink.all);
  Reader r(src, 1 << 20);
  std::vector<std::string> frames;
  while (auto f = r.Next()) {
    frames.push_back(*f);
  }
  EXPECT_EQ(static_cast<size_t>(sink.writes), frames.size());
  // The limit of 2000 covers the payload only; the header adds 4.
  EXPECT_LE(sink.largest, 2004u);
  EXPECT_EQ(join(frames, id, 2000), Marshal(m));
  EXPECT_EQ(frames, *Split(id, Marshal(m), 2000));
}

TEST(Writer, ConcurrentMessagesStayWhole) {
  StringSink sink;
  Writer w(sink, 200);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    // The index is captured by value because the loop changes it while the threads run. A failed
    // assertion only ends its own thread's lambda, and the final count of 200 would then fall
    // short.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        ordered_json m{{"v", 2}, {"id", std::to_string(t)}, {"text", std::string(500, 'a' + t)}};
        ASSERT_TRUE(w.Send(std::to_string(t), m));
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  StringSource src(sink.Take());
  Reader r(src, 1 << 20);
  int messages = 0;
  while (true) {
    auto first = r.Next();
    if (!first) {
      break;
    }
    auto c = json::parse(*first);
    // Each message is 526 bytes against a limit of 200, so none travels as a single frame; with
    // 129 bytes per piece it takes five.
    ASSERT_EQ(c["type"], "chunk");
    std::string data = c["data"];
    for (int k = 2; k <= c["of"].get<int>(); k++) {
      auto next = json::parse(*r.Next());
      ASSERT_EQ(next["id"], c["id"]);  // no other message in between
      ASSERT_EQ(next["part"], k);
      data += next["data"].get<std::string>();
    }
    EXPECT_EQ(json::parse(data)["id"], c["id"]);
    messages++;
  }
  EXPECT_EQ(messages, 200);
}

}  // namespace
}  // namespace brellox::nm
