#include <gtest/gtest.h>

#include <future>

#include "proto/port_fixture.h"

namespace brellox::proto {
namespace {

TEST_F(Port, EnvelopeChecksInOrder) {
  srv.AssumeProfileForTesting("");
  start();
  struct Case {
    std::string payload;
    json want;
  };
  for (const auto& c : std::vector<Case>{
           {"[1,2",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false})")},
           {R"({"v":"2","id":"a","type":"x"})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false})")},
           {R"({"v":2,"id":7,"type":"status"})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                            "detail":"id must be a non-empty string"})")},
           {R"({"v":1,"id":null})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                            "detail":"id must be a non-empty string"})")},
           {R"({"v":1,"type":"status"})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                            "detail":"missing id"})")},
           {R"({"v":1,"id":"a","type":"status"})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                            "id":"a","detail":"v must be 2"})")},
           {R"({"v":2,"id":"a"})",
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                            "id":"a","detail":"missing type"})")},
           {R"({"v":2,"id":"a","type":"status"})",
            json::parse(R"({"v":2,"type":"error","code":"unpaired","retryable":false,"id":"a"})")},
       }) {
    sendRaw(c.payload);
    EXPECT_EQ(sink.Next(), c.want) << c.payload;
  }
}

TEST_F(Port, ResultsRoutesAndUnknownTypes) {
  srv.Handle("empty", [](const Token&, Call&) -> Result<ordered_json> { return ordered_json(); });
  srv.Handle("echo", [](const Token&, Call& c) -> Result<ordered_json> {
    std::string word;
    BRELLOX_TRY(c.Decode([&](Fields& f) { f.Str("word", word); }));
    ordered_json r;
    r["word"] = word;
    r["profile"] = c.Profile;
    return r;
  });
  // A promise, not a latch: libstdc++'s latch can lose its wake-up where there is no futex.
  std::promise<void> noReplyRan;
  srv.HandleNoReply("mcp_token", [&](const Token&, Call&) -> Result<ordered_json> {
    noReplyRan.set_value();
    return std::unexpected(perr::New("bad_request"));
  });
  start();
  send(req("1", "empty"));
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"id":"1","type":"result","result":{}})"));
  json echo = req("2", "echo");
  echo["word"] = "hi";
  send(echo);
  EXPECT_EQ(sink.Next()["result"], json::parse(R"({"word":"hi","profile":"profile_for_tests_1"})"));
  echo["id"] = "3";
  echo["word"] = 5;
  send(echo);
  json bad = sink.Next();
  EXPECT_EQ(bad["code"], "bad_request");
  EXPECT_EQ(bad["detail"], "fields: json: cannot unmarshal number into field word of type string");

  send(req("4", "mcp_token"));
  ASSERT_EQ(noReplyRan.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  send(req("5", "nope"));
  // The no-reply route sent nothing: the next frame answers the unknown type.
  EXPECT_EQ(
      sink.Next(),
      json::parse(R"({"v":2,"type":"error","code":"unknown_request","retryable":false,"id":"5"})"));
}

TEST_F(Port, ErrorEnvelopeDetailAndResetTime) {
  srv.Handle("quota", [](const Token&, Call&) -> Result<ordered_json> {
    auto e = perr::Newf("quota_exhausted", "{}", std::string(400, 'd'));
    e.WithReset(Time::Date(2025, 1, 2, 5, 4, 5, 0, 2 * 3600));
    return std::unexpected(::brellox::Error::Wrap("claude: ", e));
  });
  srv.Handle("plain",
             [](const Token&, Call&) -> Result<ordered_json> { return Fail("disk full"); });
  srv.Handle("crash",
             [](const Token&, Call&) -> Result<ordered_json> { throw std::runtime_error("boom"); });
  start();
  send(req("q", "quota"));
  json e = sink.Next();
  EXPECT_EQ(e["code"], "quota_exhausted");
  EXPECT_EQ(e["resetsAt"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(e["detail"], std::string(300, 'd'));
  EXPECT_EQ(e["retryable"], false);
  send(req("p", "plain"));
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"unknown","retryable":true,
                                         "id":"p","detail":"disk full"})"));
  send(req("c", "crash"));
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"unknown","retryable":true,
                                         "id":"c"})"));
  std::lock_guard lk(logMu);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("panic in crash: boom\n")) << logs.back();
}

TEST_F(Port, DetailCutNeverSplitsACharacter) {
  srv.Handle("long", [](const Token&, Call&) -> Result<ordered_json> {
    std::string d(299, 'a');
    d += "\xC3\xA9\xC3\xA9";  // the first é straddles byte 300
    return std::unexpected(perr::Newf("bad_request", "{}", d));
  });
  start();
  send(req("l", "long"));
  std::string detail = sink.Next()["detail"];
  EXPECT_EQ(detail, std::string(299, 'a'));
}

// A handler that blocks until its token fires or the test releases it.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;

  Handler handler(bool returnResultWhenCancelled) {
    return [this, returnResultWhenCancelled](const Token& t, Call& c) -> Result<ordered_json> {
      auto reg = t.OnFire([this] { cv.notify_all(); });
      std::unique_lock lk(mu);
      started++;
      cv.notify_all();
      cv.wait(lk, [&] { return release || t.Fired(); });
      c.Emit(json{{"kind", "progress"}, {"stage", "done"}});
      if (t.Fired() && !returnResultWhenCancelled) {
        return std::unexpected(*t.Err());
      }
      return ordered_json{{"finished", true}};
    };
  }
  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void releaseAll() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

TEST_F(Port, CancelWinsOverAResult) {
  Blocker b;
  srv.Handle("work", b.handler(true));
  start();
  send(req("w1", "work"));
  b.waitStarted(1);
  send({{"v", 2}, {"id", "c1"}, {"type", "cancel"}, {"target", "w1"}});
  send({{"v", 2}, {"id", "c2"}, {"type", "cancel"}, {"target", "not-running"}});
  json ev = sink.Next();
  EXPECT_EQ(ev["type"], "event");
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"cancelled","retryable":true,
                                         "id":"w1"})"));
  // Neither cancel request is ever answered.
  EXPECT_TRUE(sink.Next(200ms).is_null());
  stop();
}

TEST_F(Port, DuplicateIdsAndTheSeventeenthRequest) {
  Blocker b;
  srv.Handle("work", b.handler(false));
  srv.HandleNoReply("mcp_token",
                    [](const Token&, Call&) -> Result<ordered_json> { return ordered_json(); });
  start();
  for (int i = 0; i < 16; i++) {
    send(req(fmt::format("w{}", i), "work"));
  }
  b.waitStarted(16);
  send(req("w3", "work"));
  EXPECT_EQ(sink.Next(),
            json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false,
                                         "id":"w3","detail":"request id \"w3\" is already running"})"));
  send(req("w16", "work"));
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"busy","retryable":true,
                                         "id":"w16","detail":"too many requests on this port"})"));
  // Routes without reply, hello and cancel are not counted against the limit.
  send(req("m", "mcp_token"));
  b.releaseAll();
  int results = 0;
  for (int i = 0; i < 32; i++) {
    json f = sink.Next();
    ASSERT_FALSE(f.is_null());
    ASSERT_NE(f["type"], "error") << f;
    if (f["type"] == "result") {
      results++;
    }
  }
  EXPECT_EQ(results, 16);
  // The id can be used again once answered.
  send(req("w3", "work"));
  EXPECT_EQ(sink.Next()["type"], "event");
  EXPECT_EQ(sink.Next()["type"], "result");
  stop();
}

TEST_F(Port, EndOfInputCancelsRunningRequestsSilently) {
  Blocker b;
  srv.Handle("work", b.handler(true));
  start();
  send(req("w1", "work"));
  send(req("w2", "work"));
  b.waitStarted(2);
  send({{"v", 2}, {"id", "c"}, {"type", "cancel"}, {"target", "w2"}});
  json first = sink.Next();  // w2's event, then its "cancelled"
  closeInput();
  std::vector<json> rest;
  for (json f = sink.Next(2s); !f.is_null(); f = sink.Next(2s)) {
    rest.push_back(f);
  }
  rest.insert(rest.begin(), first);
  int cancelled = 0, results = 0;
  for (const auto& f : rest) {
    if (f["type"] == "error") {
      EXPECT_EQ(f["id"], "w2");
      EXPECT_EQ(f["code"], "cancelled");
      cancelled++;
    }
    if (f["type"] == "result") {
      results++;
    }
  }
  // w1 finished after the port closed: nothing is sent for it.
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(results, 0);
  stop();
}

TEST_F(Port, EventsCountFromOne) {
  srv.Handle("events", [](const Token&, Call& c) -> Result<ordered_json> {
    for (int i = 0; i < 3; i++) {
      c.Emit(json{{"kind", "text_delta"}, {"text", std::to_string(i)}});
    }
    return ordered_json();
  });
  start();
  send(req("e", "events"));
  for (int i = 1; i <= 3; i++) {
    json ev = sink.Next();
    EXPECT_EQ(ev, (json{{"v", 2},
                        {"id", "e"},
                        {"type", "event"},
                        {"seq", i},
                        {"event", {{"kind", "text_delta"}, {"text", std::to_string(i - 1)}}}}));
  }
  EXPECT_EQ(sink.Next()["type"], "result");
}

// A handler that ignores its token and emits after Serve has returned and the server is gone:
// the task must still find the writer and its stream, and release them when it ends.
TEST(ServeLifetime, LateTaskOutlivesTheServer) {
  struct Out {
    FrameSink sink;
    nm::Writer w{sink, 900000};
    std::promise<std::vector<std::string>> gone;
    ~Out() {
      std::vector<std::string> frames;
      for (auto f = sink.NextRaw(0s); !f.empty(); f = sink.NextRaw(0s)) {
        frames.push_back(f);
      }
      gone.set_value(frames);
    }
  };
  auto out = std::make_shared<Out>();
  auto frames = out->gone.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> logs;

  auto srv = std::make_unique<Server>();
  srv->W = std::shared_ptr<nm::Writer>(out, &out->w);
  srv->Logf = [&logs](std::string_view m) { logs.emplace_back(m); };
  srv->ShutdownWait = 1ms;
  srv->AssumeProfileForTesting("profile_for_tests_1");
  srv->Handle("late", [released](const Token&, Call& c) -> Result<ordered_json> {
    released.wait();
    c.Emit(json{{"kind", "progress"}, {"stage", "late"}});
    return ordered_json{{"late", true}};
  });
  std::string payload = MarshalWire(json{{"v", 2}, {"id", "l"}, {"type", "late"}});
  auto n = static_cast<uint32_t>(payload.size());
  nm::StringSource in(std::string{static_cast<char>(n), 0, 0, 0} + payload);
  ASSERT_TRUE(srv->Serve(Token(), in));
  EXPECT_EQ(logs, std::vector<std::string>{"abandoned 1 task(s) of the protocol server: requests "
                                           "still running 12 s after the port closed"});

  srv.reset();
  out.reset();
  release.set_value();
  ASSERT_EQ(frames.wait_for(20s), std::future_status::ready);
  // The event still goes out; the answer of a request that ended after the port closed does not.
  auto got = frames.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0]),
            json::parse(R"({"v":2,"id":"l","type":"event","seq":1,"event":{"kind":"progress",
                                                                        "stage":"late"}})"));
}

}  // namespace
}  // namespace brellox::proto

namespace brellox::proto {
namespace {

TEST_F(Port, LongIdsAreRefusedWithoutRepeatingThem) {
  start();
  std::string longest(kMaxID, 'i');
  send(req(longest + "i", "nope"));
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"bad_request",
                                         "retryable":false,"detail":"id is longer than 256 bytes"})"));
  send(req(longest, "nope"));
  EXPECT_EQ(sink.Next()["id"], longest);
}

}  // namespace
}  // namespace brellox::proto
