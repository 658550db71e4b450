// Serve mode in-process: the real assembly over a pipe, with stand-ins for the pairing store,
// the confirmer and the request-handler server.

#include "host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "base/random.h"
#include "pairing/pairing.h"
#include "proto/port_fixture.h"

namespace brellox::host {
namespace {

using namespace std::chrono_literals;
using proto::FrameSink;

class MemoryStore : public pairing::Store {
 public:
  Result<void> Delete(std::string_view p) override {
    std::lock_guard lk(mu);
    secrets.erase(std::string(p));
    return {};
  }
  Result<void> DeleteAll() override {
    std::lock_guard lk(mu);
    secrets.clear();
    return {};
  }
  Result<std::string> Get(std::string_view p) override {
    std::lock_guard lk(mu);
    auto it = secrets.find(std::string(p));
    if (it == secrets.end()) {
      return Fail("pairing: not found");
    }
    return it->second;
  }
  Result<void> Put(std::string_view p, std::string_view s) override {
    std::lock_guard lk(mu);
    secrets[std::string(p)] = std::string(s);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> secrets;
};

class AllowAll : public pairing::Confirmer {
 public:
  Result<bool> Confirm(const Token&, std::string_view user) override {
    std::lock_guard lk(mu);
    asked.emplace_back(user);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// Answers "status" with the caller's profile; "quit" calls the exit action.
class StandInHandlers : public RequestHandlers {
 public:
  explicit StandInHandlers(HandlerSetup s) : setup(std::move(s)) {}
  void Routes(proto::Server& srv) override {
    srv.Handle("status", [](const Token&, proto::Call& c) -> Result<ordered_json> {
      return ordered_json{{"profile", c.Profile}};
    });
    srv.Handle("quit", [this](const Token&, proto::Call&) -> Result<ordered_json> {
      setup.OnExit();
      return ordered_json();
    });
  }
  // Reports that it ran, then whether the serve token fired once serve mode ended.
  void MaybeAutoUpdate(const Token& token) override {
    updateRan.set_value();
    updateSawStop.set_value(token.WaitFor(20s));
  }
  HandlerSetup setup;
  std::promise<void> updateRan;
  std::promise<bool> updateSawStop;
};

class ServeInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    auto in = std::make_shared<nm::FdSource>(fds_[0]);
    cfg.Version = "2.0.0";
    cfg.OS = "linux";
    cfg.Arch = "amd64";
    cfg.Log = log;
    cfg.NewStore = [this](const LogFunc&) { return store; };
    cfg.NewConfirmer = [this] { return confirmer; };
    cfg.In = in;
    cfg.CloseIn = [in] { in->Close(); };
    cfg.Out = out;
    cfg.NewHandlers = [this](const HandlerSetup& s) {
      handlers = std::make_shared<StandInHandlers>(s);
      return handlers;
    };
    cfg.Exit = [](int) { ADD_FAILURE() << "serve mode outlived its exit timer"; };
  }
  void TearDown() override {
    closeInput();
    if (loop_.joinable()) {
      loop_.join();
    }
    ::close(fds_[0]);
  }

  void start() {
    auto p = std::make_shared<std::promise<int>>();
    exitCode = p->get_future();
    loop_ = std::thread([this, p] { p->set_value(Serve(cfg)); });
  }
  int finished() {
    if (exitCode.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "serve mode did not end";
      return -1;
    }
    return exitCode.get();
  }
  void send(const json& m) {
    std::string payload = MarshalWire(m);
    auto n = static_cast<uint32_t>(payload.size());
    std::string f{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
    f += payload;
    ASSERT_EQ(::write(fds_[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  json ask(json m) {
    send(m);
    return out->Next();
  }
  json hello() {
    return ask({{"v", 2},
                {"id", "h"},
                {"type", "hello"},
                {"protocol", 2},
                {"extensionVersion", "0.2.0"},
                {"profileId", kProfile}});
  }
  void closeInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  void endWithThePortOpen(const std::function<void()>& end);
  std::string logText() {
    std::string all;
    for (const auto& l : log->Lines(0)) {
      all += l.substr(l.find(' ') + 1) + "\n";  // without the time
    }
    return all;
  }

  const std::string kProfile = "profile_0123456789ab";
  std::shared_ptr<diagnostics::Log> log = std::make_shared<diagnostics::Log>("");
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<AllowAll> confirmer = std::make_shared<AllowAll>();
  std::shared_ptr<FrameSink> out = std::make_shared<FrameSink>();
  std::shared_ptr<StandInHandlers> handlers;
  Config cfg;
  std::future<int> exitCode;

 private:
  int fds_[2] = {-1, -1};
  std::thread loop_;
};

TEST_F(ServeInProcess, PairAuthenticateAndServeARequest) {
  cfg.UpdateDelay = 1ms;
  start();
  json h1 = hello();
  EXPECT_EQ(h1["result"]["paired"], false);
  EXPECT_EQ(h1["result"]["companionVersion"], "2.0.0");
  EXPECT_EQ(h1["result"]["capabilities"].size(), 12u);
  EXPECT_EQ(ask({{"v", 2}, {"id", "s0"}, {"type", "status"}})["code"], "unpaired");

  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
  json paired = ask({{"v", 2},
                     {"id", "p"},
                     {"type", "pair"},
                     {"profileId", kProfile},
                     {"secret", secret},
                     {"brelloxUser", "ann@example.com"}});
  EXPECT_EQ(paired["result"], json::parse(R"({"paired":true})"));
  EXPECT_EQ(confirmer->asked, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(*store->Get(kProfile), secret);

  json h2 = hello();
  EXPECT_EQ(h2["result"]["paired"], true);
  std::string mac = *pairing::MAC(secret, h2["result"]["challenge"].get<std::string>());
  EXPECT_EQ(ask({{"v", 2}, {"id", "a"}, {"type", "auth"}, {"profileId", kProfile}, {"mac", mac}}),
            json::parse(R"({"v":2,"id":"a","type":"result","result":{"ok":true}})"));
  EXPECT_EQ(ask({{"v", 2}, {"id", "s1"}, {"type", "status"}}),
            json::parse(R"({"v":2,"id":"s1","type":"result",
                            "result":{"profile":"profile_0123456789ab"}})"));

  // The request-handler server was made from serve mode's own log and store.
  ASSERT_TRUE(handlers);
  EXPECT_EQ(handlers->setup.Version, "2.0.0");
  EXPECT_EQ(handlers->setup.Log, log);
  EXPECT_EQ(handlers->setup.Pairings, store);
  auto updateRan = handlers->updateRan.get_future();
  auto updateSawStop = handlers->updateSawStop.get_future();
  EXPECT_EQ(updateRan.wait_for(20s), std::future_status::ready);

  closeInput();
  EXPECT_EQ(finished(), 0);
  ASSERT_EQ(updateSawStop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(updateSawStop.get()) << "the update task runs on the serve token";
  EXPECT_EQ(logText(),
            "companion 2.0.0 started (linux/amd64)\n"
            "pairing: browser profile profile_0123456789ab paired\n"
            "companion stopped\n");
}

// Ends serve mode while the port stays open, after authenticating (the exit action is a route).
void ServeInProcess::endWithThePortOpen(const std::function<void()>& end) {
  cfg.UpdateDelay = 1h;
  std::string secret = Base64Encode(std::string(32, 'k'), B64::URLRaw);
  ASSERT_TRUE(store->Put(kProfile, secret));
  start();
  std::string mac = *pairing::MAC(secret, hello()["result"]["challenge"].get<std::string>());
  ASSERT_EQ(ask({{"v", 2},
                 {"id", "a"},
                 {"type", "auth"},
                 {"profileId", kProfile},
                 {"mac", mac}})["result"]["ok"],
            true);
  end();
  EXPECT_EQ(finished(), 0);
  EXPECT_EQ(logText(), "companion 2.0.0 started (linux/amd64)\ncompanion stopped\n");
}

// The package manager updates a packaged copy: serve mode starts no daily check and tells the
// request handlers so.
TEST_F(ServeInProcess, APackagedCopyStartsNoUpdateCheck) {
  cfg.UpdateDelay = 1ms;
  cfg.Packaged = true;
  start();
  EXPECT_EQ(hello()["result"]["capabilities"].size(), 12u);
  ASSERT_TRUE(handlers);
  EXPECT_TRUE(handlers->setup.Packaged);
  closeInput();
  EXPECT_EQ(finished(), 0);
  auto updateRan = handlers->updateRan.get_future();
  EXPECT_EQ(updateRan.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServeInProcess, TerminationSignalEndsServeMode) {
  endWithThePortOpen([] { ASSERT_EQ(::kill(::getpid(), SIGTERM), 0); });
}

TEST_F(ServeInProcess, ExitActionEndsServeMode) {
  endWithThePortOpen([this] { send({{"v", 2}, {"id", "q"}, {"type", "quit"}}); });
}

TEST_F(ServeInProcess, CrashWhileAssemblingIsCaught) {
  cfg.NewStore = [](const LogFunc&) -> std::shared_ptr<pairing::Store> {
    throw std::runtime_error("store broke");
  };
  start();
  EXPECT_EQ(finished(), 3);
  std::string text = logText();
  EXPECT_TRUE(text.starts_with("companion 2.0.0 started (linux/amd64)\nfatal panic: store broke "))
      << text;
  EXPECT_TRUE(text.ends_with("\ncompanion stopped\n")) << text;
}

}  // namespace
}  // namespace brellox::host
