// A claude stand-in for the turn benchmark: signed in, locked down, and for a turn it notes the
// wall-clock time just before its first and its last output line in "stamps" beside itself.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    line("2.1.310 (Claude Code)");
    return 0;
  }
  if (first == "auth") {
    line(R"({"loggedIn":true,"authMethod":"claude.ai"})");
    return 0;
  }
  std::string in;
  std::getline(std::cin, in);
  std::string text = in.find("Read the file at") != std::string::npos ? "NO ACCESS" : "pong";
  long long t1 = nowNs();
  line(R"({"type":"system","subtype":"init","tools":[],"session_id":"s1"})");
  bool turn = in.find("\"ping\"") == std::string::npos && text == "pong";
  if (turn) {
    for (int i = 0; i < 20; i++) {
      line(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
           R"("delta":{"type":"text_delta","text":"word "}}})");
    }
  }
  long long t2 = nowNs();
  line(R"({"type":"result","subtype":"success","is_error":false,"result":")" + text +
       R"(","usage":{"input_tokens":7,"cache_creation_input_tokens":0,)"
       R"("cache_read_input_tokens":0,"output_tokens":3}})");
  if (turn) {
    std::string self = argv[0];
    std::ofstream(self.substr(0, self.rfind('/') + 1) + "stamps", std::ios::trunc)
        << t1 << " " << t2 << "\n";
  }
  return 0;
}
