#include "codex/client.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codex/model_catalog.h"
#include "codex/settings.h"
#include "proc/child.h"
#include "proc/test_support.h"
#include "testing/temp_dir.h"

namespace brellox::codex {
namespace {

using namespace std::chrono_literals;

// A started fake app-server with a client on its pipes. Its reading task starts with run(), so
// hooks can be set first.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> script)
      : child_(start(std::move(script))),
        client(std::shared_ptr<proc::Writer>(child_, &child_->Stdin)) {}
  ~FakeServer() {
    (void)child_->Stdin.Close();
    child_->Kill();
    if (reader_.joinable()) {
      reader_.join();
    }
    (void)child_->Wait();
  }

  void run() {
    reader_ = std::thread([this] { client.Run(child_->Stdout); });
  }
  // The next line the fake read from the client.
  std::string got() { return proc::readLine(child_->Stderr); }
  // Waits (bounded) until reading the output has ended.
  bool closed() { return client.Closed().WaitFor(10s); }

 private:
  static std::shared_ptr<proc::Child> start(std::vector<std::string> script) {
    auto c = proc::Start(BRELLOX_CODEX_FAKE_APP_SERVER, script, {}, "");
    if (!c) {
      throw std::runtime_error(c.error().Text());
    }
    return *c;
  }
  std::shared_ptr<proc::Child> child_;
  std::thread reader_;

 public:
  Client client;
};

// A token that ends a test's wait instead of letting a fault hang it.
Token bounded() {
  return Token().WithTimeout(60s).first;
}

TEST(CodexClient, ConcurrentCallsGetTheirOwnResponsesInAnyOrder) {
  FakeServer s({"read 3", R"(send {"id":{{m3}},"result":"r3"})",
                R"(send {"id":{{m1}},"result":"r1"})", R"(send {"id":{{m2}},"result":"r2"})",
                "eof"});
  s.run();
  std::string results[3];
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; i++) {
    calls.emplace_back([&, i] {
      json r;
      auto c = s.client.Call(bounded(), "m" + std::to_string(i + 1), json{{"n", i}}, &r);
      results[i] = c ? r.get<std::string>() : c.error().Text();
    });
  }
  std::set<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto m = json::parse(s.got().substr(4));
    ids.insert(m["id"].dump());
    EXPECT_EQ(m["params"]["n"].get<int>() + 1, std::stoi(m["method"].get<std::string>().substr(1)));
  }
  for (auto& t : calls) {
    t.join();
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(results[0], "r1");
  EXPECT_EQ(results[1], "r2");
  EXPECT_EQ(results[2], "r3");
}

TEST(CodexClient, WireShapesOfRequestsAndNotifications) {
  FakeServer s({"read 2", R"(send {"id":{{a}},"result":{"ok":true}})", "read 1",
                R"(send {"id":{{b}},"result":null})", "eof"});
  s.run();
  ASSERT_TRUE(s.client.Notify("initialized"));
  std::thread t([&] {
    json r;
    EXPECT_TRUE(s.client.Call(bounded(), "a", json{{"x", "<&>"}}, &r));
    EXPECT_EQ(r, json({{"ok", true}}));
    EXPECT_TRUE(s.client.Call(bounded(), "b"));  // no parameters, no result target
  });
  EXPECT_EQ(s.got(), R"(got {"method":"initialized"})");
  EXPECT_EQ(s.got(), R"(got {"id":1,"method":"a","params":{"x":"<&>"}})");
  EXPECT_EQ(s.got(), R"(got {"id":2,"method":"b"})");
  t.join();
}

TEST(CodexClient, ErrorResponsesAndIgnoredLines) {
  int lines = 0;
  FakeServer s({"read 1",
                "send    ",  // blank: not even a line for OnLine
                "send this is not JSON", R"(send ["an array"])",
                R"(send {"id":"1","result":"a string id is nobody's"})",
                R"(send {"id":1.5,"result":"nor a fraction"})", R"(send {"result":"no id at all"})",
                R"(send {"id":{{m}},"error":{"code":"x","message":"bad code: not a message"}})",
                R"(send {"id":{{m}},"error":{"code":-32000,"message":"boom","data":{"k":1}}})",
                "eof"});
  s.client.OnLine([&] { lines++; });
  s.run();
  auto r = s.client.Call(bounded(), "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "app-server error -32000: boom");
  auto* rpc = r.error().Find<RPCError>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32000);
  EXPECT_EQ(rpc->Message, "boom");
  EXPECT_EQ(lines, 7);  // read on the same task before the answer was handed over
  EXPECT_EQ(s.client.Notes.Size(), 0u);
}

TEST(CodexClient, RequestsFromTheAppServerAreAnsweredWithTheirOwnIds) {
  struct Case {
    const char* name;
    bool handler;
    const char* request;
    const char* want;
  } cases[] = {
      {"string id answered", true,
       R"({"id":"req-7","method":"item/commandExecution/requestApproval","params":{"cmd":"ls"}})",
       R"({"id":"req-7","result":{"decision":"decline","method":"item/commandExecution/requestApproval","params":{"cmd":"ls"}}})"},
      {"handler error", true, R"({"id":8,"method":"refuse"})",
       R"({"error":{"code":-32001,"message":"refused"},"id":8})"},
      {"no handler", false, R"({"id":9,"method":"item/tool/requestUserInput"})",
       R"({"error":{"code":-32601,"message":"not supported"},"id":9})"},
  };
  for (const auto& c : cases) {
    FakeServer s({std::string("send ") + c.request, "read 1", "eof"});
    if (c.handler) {
      s.client.OnServerRequest([](const ServerRequest& r) -> Reply {
        if (r.Method == "refuse") {
          return {json(), RPCError(-32001, "refused")};
        }
        return {json{{"decision", "decline"}, {"method", r.Method}, {"params", r.Params}}, {}};
      });
    }
    s.run();
    EXPECT_EQ(s.got(), std::string("got ") + c.want) << c.name;
  }
}

TEST(CodexClient, AppServerExitingEndsEveryWaitingCall) {
  FakeServer s({"read 2", "exit 3"});
  s.run();
  std::vector<std::thread> calls;
  std::vector<std::optional<Error>> errs(2);
  for (int i = 0; i < 2; i++) {
    calls.emplace_back([&, i] {
      auto r = s.client.Call(bounded(), "wait" + std::to_string(i));
      errs[i] = r ? std::nullopt : std::optional<Error>(r.error());
    });
  }
  for (auto& t : calls) {
    t.join();
  }
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Is(ErrAppServerClosed())) << e->Text();
  }
  ASSERT_TRUE(s.closed());
  ASSERT_TRUE(s.client.Err());
  EXPECT_TRUE(s.client.Err()->Is(ErrAppServerClosed()));
  // Later calls fail the same way before writing to the dead pipe (which would be "broken pipe").
  auto late = s.client.Call(bounded(), "late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrAppServerClosed())) << late.error().Text();
}

TEST(CodexClient, CancelledCallLeavesNothingBehind) {
  FakeServer s({"read 1", "read 1", R"(send {"id":{{first}},"result":"too late"})",
                R"(send {"id":{{second}},"result":"second"})", "eof"});
  s.run();
  auto [tok, cancel] = bounded().WithCancel();
  std::optional<Error> firstErr;
  std::thread first([&, tok = tok] {
    auto r = s.client.Call(tok, "first");
    firstErr = r ? std::nullopt : std::optional<Error>(r.error());
  });
  EXPECT_EQ(s.got(), R"(got {"id":1,"method":"first"})");
  cancel();
  first.join();
  ASSERT_TRUE(firstErr);
  EXPECT_TRUE(firstErr->Is(errs::Cancelled()));

  json r;
  ASSERT_TRUE(s.client.Call(bounded(), "second", std::nullopt, &r));
  EXPECT_EQ(r, "second");
}

TEST(CodexClient, FullNotificationQueueDropsUntilDrained) {
  FakeServer s({"read 1", "flood 4097", R"(send {"id":{{sync}},"result":{}})", "read 1",
                R"(send {"method":"later","params":[1]})", "exit 0"});
  s.run();
  // The response comes after the flood, so every notification has been offered by now.
  ASSERT_TRUE(s.client.Call(bounded(), "sync"));
  ASSERT_EQ(s.client.Notes.Size(), kNotesCapacity);
  for (size_t i = 0; i < kNotesCapacity; i++) {
    auto n = s.client.Notes.TryPop();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->Params["i"], i);
  }
  EXPECT_FALSE(s.client.Notes.TryPop());  // the 4097th was dropped

  ASSERT_TRUE(s.client.Notify("go"));
  auto later = s.client.Notes.Pop(bounded());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Method, "later");
  EXPECT_EQ(later->Params, json::array({1}));
  // Once closed, Pop on the closed signal drains and then reports the end.
  ASSERT_TRUE(s.closed());
  EXPECT_FALSE(s.client.Notes.Pop(s.client.Closed()));
}

TEST(CodexClient, NotificationsStayReadableAfterTheEnd) {
  FakeServer s({"flood 3", R"(send {"method":"done"})", "exit 0"});
  s.run();
  ASSERT_TRUE(s.closed());
  std::vector<std::string> got;
  while (auto n = s.client.Notes.Pop(s.client.Closed())) {
    got.push_back(n->Method);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"n", "n", "n", "done"}));
}

// The real pinned app-server, under the lockdown overrides and the patched catalog, signed out.
TEST(CodexClient, RealAppServerUnderTheLockdown) {
  std::filesystem::path bin = std::filesystem::path(BRELLOX_TEST_CLIS) /
                              "node_modules/@openai/codex-linux-x64/vendor/"
                              "x86_64-unknown-linux-musl/bin/codex";
  ASSERT_TRUE(std::filesystem::exists(bin)) << "run scripts/install-test-clis";
  brellox::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "codex-home");
  std::vector<std::string> env{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                               "CODEX_HOME=" + (tmp / "codex-home").string()};
  auto catalog = CatalogFrom(bounded(), execx::Run, bin.string(), env);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  auto catalogPath = brellox::testing::WriteFile(tmp / "model-catalog.json", *catalog);

  const std::string mcpURL = "http://127.0.0.1:9/mcp";  // nothing listens: startup just fails
  std::vector<std::string> args{"app-server"};
  for (auto& f : Flags(catalogPath.string())) {
    args.push_back(f);
  }
  auto child = proc::Start(bin.string(), args, env, tmp.path().string());
  ASSERT_TRUE(child) << child.error().Text();
  std::shared_ptr<proc::Child> c = *child;
  Client client(std::shared_ptr<proc::Writer>(c, &c->Stdin));
  std::thread reader([&] { client.Run(c->Stdout); });
  std::string stderrText;
  std::thread tail([&] {
    char buf[4096];
    for (auto n = c->Stderr.Read(buf, sizeof buf); n && *n > 0;
         n = c->Stderr.Read(buf, sizeof buf)) {
      stderrText.append(buf, *n);
    }
  });
  // Every way out ends the app-server and joins both readers.
  struct Ender {
    std::function<void()> fn;
    ~Ender() { fn(); }
  } ender{[&] {
    (void)c->Stdin.Close();
    if (!client.Closed().WaitFor(10s)) {
      c->Kill();
    }
    (void)c->Wait();
    reader.join();
    if (tail.joinable()) {
      tail.join();
    }
  }};

  json init;
  ASSERT_TRUE(client.Call(
      bounded(), "initialize",
      json{{"clientInfo",
            {{"name", "brellox-companion"}, {"title", "Brellox companion"}, {"version", "2.0.0"}}}},
      &init));
  EXPECT_TRUE(init.is_object());
  ASSERT_TRUE(client.Notify("initialized"));

  json account;
  ASSERT_TRUE(client.Call(bounded(), "account/read", json{{"refreshToken", false}}, &account));
  EXPECT_TRUE(account.contains("account") && account["account"].is_null()) << account;

  json thread;
  auto started = client.Call(bounded(), "thread/start",
                             json{{"approvalPolicy", "never"},
                                  {"baseInstructions", "Answer briefly."},
                                  {"cwd", tmp.path().string()},
                                  {"ephemeral", true},
                                  {"sandbox", "read-only"},
                                  {"serviceName", "brellox-companion"},
                                  {"config", ThreadConfig(mcpURL)}},
                             &thread);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(thread["thread"]["id"].is_string()) << thread;

  // Closing its input ends the app-server, and with it the conversation.
  (void)c->Stdin.Close();
  ASSERT_TRUE(client.Closed().WaitFor(10s)) << stderrText;
  auto late = client.Call(bounded(), "account/read");
  EXPECT_TRUE(!late && late.error().Is(ErrAppServerClosed()));
  c->Kill();
  tail.join();  // all of standard error has been read
  // An override codex does not know would be ignored silently but for this message.
  EXPECT_EQ(stderrText.find("unrecognized configuration setting"), std::string::npos) << stderrText;
}

TEST(NoteQueue, PopWaitsForAPushOrTheToken) {
  NoteQueue q(2);
  std::thread producer([&] { EXPECT_TRUE(q.TryPush({"x", json()})); });
  auto n = q.Pop(bounded());
  producer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Method, "x");

  auto [tok, cancel] = Token().WithCancel();
  std::thread stopper([cancel = cancel] { cancel(); });
  EXPECT_FALSE(q.Pop(tok));
  stopper.join();
}

TEST(DecodeBase64, PaddedOrNot) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"aGk=", "hi"}, {"aGk", "hi"},       {"aGk==", "hi"},        {"aGVsbG8=", "hello"},
      {"", ""},       {"a", std::nullopt}, {"a-_b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    if (!c.want) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, *c.want) << c.in;
  }
}

}  // namespace
}  // namespace brellox::codex
