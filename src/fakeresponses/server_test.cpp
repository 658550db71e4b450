#include "fakeresponses/server.h"

#include <gtest/gtest.h>

#include "http/client.h"

namespace brellox::fakeresponses {
namespace {

using namespace std::chrono_literals;

Token bounded() {
  return Token().WithTimeout(30s).first;
}

TEST(FakeResponses, AnswersEveryPostAndCapturesItsBody) {
  auto s = Server::Start("ok");
  ASSERT_TRUE(s) << s.error().Text();
  Server& srv = **s;
  ASSERT_EQ(srv.URL.rfind("http://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(srv.URL.ends_with("/v1"));
  auto client = http::NewClient();

  auto get = client->Do(bounded(), {.Method = "GET", .URL = srv.URL + "/responses"});
  ASSERT_TRUE(get) << get.error().Text();
  EXPECT_EQ(get->Status, 404);
  EXPECT_EQ(get->Body, "404 page not found\n");
  EXPECT_TRUE(srv.Bodies().empty());

  auto first = client->Do(bounded(), {.Method = "POST",
                                      .URL = srv.URL + "/responses",
                                      .Headers = {{"Content-Type", "application/json"}},
                                      .Body = R"({"n":1})"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(
      first->Body,
      "event: response.created\n"
      R"(data: {"response":{"id":"resp_stub","status":"in_progress"},"type":"response.created"})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"item":{"content":[],"id":"msg_stub","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"type":"response.output_item.added"})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"content_index":0,"delta":"ok","item_id":"msg_stub","output_index":0,"type":"response.output_text.delta"})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"item":{"content":[{"annotations":[],"text":"ok","type":"output_text"}],"id":"msg_stub","role":"assistant","status":"completed","type":"message"},"output_index":0,"type":"response.output_item.done"})"
      "\n\n"
      "event: response.completed\n"
      R"(data: {"response":{"id":"resp_stub","output":[{"content":[{"annotations":[],"text":"ok","type":"output_text"}],"id":"msg_stub","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}},"type":"response.completed"})"
      "\n\n");

  // Any path is answered; bodies are kept in arrival order.
  auto second = client->Do(bounded(), {.Method = "POST", .URL = srv.URL + "/x/y", .Body = "2"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Status, 200);
  EXPECT_EQ(srv.Bodies(), (std::vector<std::string>{R"({"n":1})", "2"}));

  srv.Close();
  srv.Close();
  auto closed = client->Do(bounded(), {.Method = "POST", .URL = srv.URL + "/responses"});
  EXPECT_FALSE(closed && closed->Status == 200);
}

}  // namespace
}  // namespace brellox::fakeresponses
