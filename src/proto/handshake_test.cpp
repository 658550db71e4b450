/*
 * Runs the handshake through a served port: a test sends JSON requests and reads the answers from
 * sink in order. An in-memory store and a scripted confirmer take the place of the real ones, so a
 * test can plant secrets, refuse a pairing or make storing fail. The usual path is hello for a
 * challenge, pair for a secret, then auth with a MAC made from both; the status request finally
 * shows which profile the connection is bound to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/random.h"
#include "pairing/pairing.h"
#include "proto/port_fixture.h"

namespace brellox::proto {
namespace {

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
      // An unknown profile is an error, not an empty secret; hello turns it into paired false and
      // auth into a failure.
      return Fail("pairing: not found");
    }
    return it->second;
  }
  Result<void> Put(std::string_view p, std::string_view s) override {
    // Fails before the map is touched, which lets PairRefusals check that nothing was stored.
    if (failPut) {
      return Fail("disk full");
    }
    std::lock_guard lk(mu);
    secrets[std::string(p)] = std::string(s);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> secrets;
  // Set by the test while the port serves; read by request tasks.
  std::atomic<bool> failPut{false};
};

// Answers in place of the user. A set fail wins over allow: it yields an error, as when no dialog
// can be shown, whereas allow set to false yields a plain no.
class ScriptedConfirmer : public pairing::Confirmer {
 public:
  Result<bool> Confirm(const Token&, std::string_view user) override {
    asked.emplace_back(user);
    if (fail) {
      return Fail("pairing: no dialog tool found");
    }
    return allow.load();
  }
  std::atomic<bool> allow{true};
  std::atomic<bool> fail{false};
  std::vector<std::string> asked;
};

const std::string kProfile = "profile_ABCDEFGH-1";

// Encodes 32 random bytes as URL-safe base64 without padding, which gives 43 characters.
// PairRefusals adds a "=" to such a secret to get one that pair rejects.
std::string newSecret() {
  return Base64Encode(*RandomBytes(32), B64::URLRaw);
}

class Handshake : public Port {
 protected:
  void SetUp() override {
    Port::SetUp();
    srv.AssumeProfileForTesting("");
    srv.Store = store;
    srv.Confirm = confirmer;
    srv.Info = Hello{"2.0.0", "linux", "amd64", {"status", "chunk"}, "0.2.0"};
    // Echoes the bound profile, so a test can tell whether an auth took effect and whether it
    // lasted.
    srv.Handle("status", [](const Token&, Call& c) -> Result<ordered_json> {
      return ordered_json{{"profile", c.Profile}};
    });
  }

  // Sends a valid hello and returns its challenge, ready for pairing::MAC. Each call replaces the
  // connection's previous challenge.
  std::string hello(const std::string& profile = kProfile) {
    send({{"v", 2},
          {"id", "h"},
          {"type", "hello"},
          {"protocol", 2},
          {"profileId", profile},
          {"extensionVersion", "0.1.0"}});
    json r = sink.Next();
    EXPECT_EQ(r["type"], "result") << r;
    return r["result"].value("challenge", "");
  }
  // Takes a finished MAC rather than a secret, so tests can also send stale, altered or malformed
  // ones.
  json auth(const std::string& mac, const std::string& profile = kProfile) {
    send({{"v", 2}, {"id", "a"}, {"type", "auth"}, {"profileId", profile}, {"mac", mac}});
    return sink.Next();
  }
  json pair(const std::string& secret, const std::string& profile = kProfile) {
    send({{"v", 2},
          {"id", "p"},
          {"type", "pair"},
          {"profileId", profile},
          {"secret", secret},
          {"brelloxUser", "ann@example.com"}});
    return sink.Next();
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ScriptedConfirmer> confirmer = std::make_shared<ScriptedConfirmer>();
};

TEST_F(Handshake, HelloPairAuthThenRequests) {
  start();
  send({{"v", 2}, {"id", "h0"}, {"type", "hello"}, {"protocol", 2}, {"profileId", kProfile}});
  json h = sink.Next();
  EXPECT_EQ(h["result"]["paired"], false);
  EXPECT_EQ(h["result"]["challenge"].get<std::string>().size(), 43u);

  std::string secret = newSecret();
  EXPECT_EQ(pair(secret),
            json::parse(R"({"v":2,"id":"p","type":"result","result":{"paired":true}})"));
  // The dialog was opened once and was given the user named in the request.
  EXPECT_EQ(confirmer->asked, std::vector<std::string>{"ann@example.com"});

  send({{"v", 2}, {"id", "s"}, {"type", "status"}});
  EXPECT_EQ(sink.Next()["code"], "unpaired");  // pairing alone does not authenticate

  // A new hello is sent to get a challenge that the test can sign; the first answer was only
  // inspected.
  std::string challenge = hello();
  EXPECT_EQ(auth(*pairing::MAC(secret, challenge)),
            json::parse(R"({"v":2,"id":"a","type":"result","result":{"ok":true}})"));
  send({{"v", 2}, {"id", "s"}, {"type", "status"}});
  EXPECT_EQ(sink.Next()["result"]["profile"], kProfile);
}

TEST_F(Handshake, HelloAnswer) {
  start();
  // The request has no profileId either, but the version is what gets reported, since it is
  // checked before the profile is looked at.
  send({{"v", 2}, {"id", "h"}, {"type", "hello"}, {"protocol", 3}});
  EXPECT_EQ(sink.Next(), json::parse(R"({"v":2,"type":"error","code":"unknown_request",
      "retryable":false,"id":"h","detail":"protocol 3 is not spoken here"})"));
  // A number sent as a string is not converted: decoding fails before the version check.
  send({{"v", 2}, {"id", "h"}, {"type", "hello"}, {"protocol", "2"}});
  EXPECT_EQ(sink.Next()["detail"],
            "fields: json: cannot unmarshal string into field protocol of type int");
  // The store does hold a secret under this id, so paired false can only come from the profile
  // check.
  store->secrets["short_profile_1"] = newSecret();  // 15 characters: never paired
  send({{"v", 2},
        {"id", "h"},
        {"type", "hello"},
        {"protocol", 2},
        {"profileId", "short_profile_1"}});
  // Compared as raw text because parsing would lose the order of the keys. The comparison ends
  // where the challenge begins, since that differs on each run.
  std::string raw = sink.NextRaw();
  EXPECT_TRUE(raw.starts_with(R"({"v":2,"id":"h","type":"result","result":{"protocol":2,)"
                              R"("companionVersion":"2.0.0","os":"linux","arch":"amd64",)"
                              R"("capabilities":["status","chunk"],"paired":false,"challenge":")"))
      << raw;
  json r = json::parse(raw)["result"];
  EXPECT_EQ(r["paired"], false);
  EXPECT_EQ(r["companionVersion"], "2.0.0");
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["arch"], "amd64");
  EXPECT_EQ(r["capabilities"], json::parse(R"(["status","chunk"])"));
  EXPECT_EQ(r["minExtensionVersion"], "0.2.0");
  EXPECT_EQ(r["protocol"], 2);
}

TEST_F(Handshake, ChallengeIsUsedUpAndMacsChecked) {
  std::string secret = newSecret();
  store->secrets[kProfile] = secret;
  start();
  EXPECT_EQ(auth(*pairing::MAC(secret, *pairing::NewChallenge()))["code"], "unpaired");  // no hello

  std::string c1 = hello();
  std::string mac = *pairing::MAC(secret, c1);
  EXPECT_EQ(auth(mac)["result"]["ok"], true);
  EXPECT_EQ(auth(mac)["code"], "unpaired");  // the challenge was used up

  std::string c2 = hello();
  std::string wrong = *pairing::MAC(secret, c2);
  // Changes the sixth character to a different one whatever it was, so the MAC keeps its length
  // and is wrong in one place only.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(auth(wrong)["code"], "unpaired");
  std::string c3 = hello();
  // Padding is accepted at the end of a MAC, unlike in the secret of a pair request.
  EXPECT_EQ(auth(*pairing::MAC(secret, c3) + "=")["result"]["ok"], true);

  // A failed auth leaves the earlier authentication in place.
  hello();
  // The hello before this provides a challenge, so the failure comes from the MAC itself.
  EXPECT_EQ(auth("bad")["code"], "unpaired");
  send({{"v", 2}, {"id", "s"}, {"type", "status"}});
  EXPECT_EQ(sink.Next()["result"]["profile"], kProfile);
}

TEST_F(Handshake, PairRefusals) {
  start();
  struct Case {
    std::string name;
    std::string profile, secret;
    bool allow, fail, failPut;
    json want;
  };
  std::string good = newSecret();
  // Each case has one thing wrong. The malformed ones run with a confirmer that would agree, so
  // their refusal has to come from the validation; the short profile has 15 characters.
  for (const auto& c : std::vector<Case>{
           {"short profile", "short_profile_1", good, true, false, false,
            json{{"code", "bad_request"}, {"detail", "profileId"}}},
           {"dot in profile", "profile.ABCDEFGHIJ", good, true, false, false,
            json{{"code", "bad_request"}, {"detail", "profileId"}}},
           {"padded secret", kProfile, good + "=", true, false, false,
            json{{"code", "bad_request"}, {"detail", "secret"}}},
           {"user says no", kProfile, good, false, false, false, json{{"code", "pairing_refused"}}},
           {"no dialog", kProfile, good, true, true, false,
            json{{"code", "pairing_refused"}, {"detail", "dialog: pairing: no dialog tool found"}}},
           {"store fails", kProfile, good, true, false, true,
            json{{"code", "unknown"}, {"detail", "could not keep the pairing"}}},
       }) {
    confirmer->allow = c.allow;
    confirmer->fail = c.fail;
    store->failPut = c.failPut;
    json got = pair(c.secret, c.profile);
    EXPECT_EQ(got["code"], c.want["code"]) << c.name;
    // A missing detail reads as empty on both sides, so the "user says no" case also checks that
    // no detail text is sent.
    EXPECT_EQ(got.value("detail", ""), c.want.value("detail", "")) << c.name;
  }
  // Holds after all the cases together: no refused pairing left a secret behind.
  EXPECT_TRUE(store->secrets.empty());
}

TEST_F(Handshake, TwentiethFailureEndsTheConnection) {
  srv.AuthDelay = 30ms;
  start();
  std::vector<Duration> took;
  for (int i = 1; i <= 20; i++) {
    auto t0 = std::chrono::steady_clock::now();
    // No hello comes first, so every attempt fails for want of a challenge; such failures count
    // like a wrong MAC.
    json r = auth("nope");
    took.push_back(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(r["code"], "unpaired") << i;
  }
  // The read loop ended by itself after the 20th answer.
  closeInput();
  // A null here means that no further answer arrived within 200 ms.
  EXPECT_TRUE(sink.Next(200ms).is_null());
  // The index starts at 0, so took[3] is the 4th failure, the first that has to wait.
  for (int i = 3; i < 20; i++) {
    EXPECT_GE(took[i], 30ms) << "failure " << i + 1;
  }
}

TEST_F(Handshake, SuccessResetsTheFailureCount) {
  srv.AuthDelay = 1ms;
  std::string secret = newSecret();
  store->secrets[kProfile] = secret;
  start();
  // Nineteen failures stay one short of the limit. Without the reset on success, the first failure
  // of the second round would be the 20th and would end the connection. The 1 ms delay keeps the
  // waits from the 4th failure on short.
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(auth("nope")["code"], "unpaired");
  }
  EXPECT_EQ(auth(*pairing::MAC(secret, hello()))["result"]["ok"], true);
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(auth("nope")["code"], "unpaired");
  }
  // The connection still answers, and the second round of failures has not undone the successful
  // auth.
  send({{"v", 2}, {"id", "s"}, {"type", "status"}});
  EXPECT_EQ(sink.Next()["result"]["profile"], kProfile);
}

}  // namespace
}  // namespace brellox::proto
