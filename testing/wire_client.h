#pragma once
// Starts the built companion as a browser does (origin as first argument, frames on its standard
// input and output) and speaks the framed protocol to it. The program runs as a supervised child
// (proc), so whatever it leaves behind ends with it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "proc/child.h"

namespace brellox::testing {

class WireClient {
 public:
  // env: the child's whole environment.
  WireClient(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  void SendRaw(std::string_view bytes);
  void Send(const json& message);
  // The next frame's payload, or nothing when the port closed or the time ran out.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next message parsed; an empty object when none came.
  json Read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void CloseInput();
  void Signal(int sig);
  // The exit code, -signal when killed, or nothing if it has not ended in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything the program wrote to standard error so far (reads until it closes or 2 s pass
  // after exit).
  std::string Stderr();
  // Standard output read raw until it closes (for the one-shot commands).
  std::string Stdout();
  pid_t Pid() const { return static_cast<pid_t>(child_->Cmd.Pid); }

 private:
  bool readExact(char* p, size_t n, const Token& deadline);
  std::shared_ptr<proc::Child> child_;
  std::thread waiter_;  // inside the child's Wait until it has ended
  std::optional<int> status_;
  std::string stderr_;
};

// The environment of a test run: HOME and LOCALAPPDATA in dir, a PATH, nothing else.
std::vector<std::string> TestEnv(const std::string& dir, const std::string& pathFront = "");

// Runs a program to its end and returns (exit code, stdout, stderr).
struct RunResult {
  int code = -1;
  std::string out, err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

}  // namespace brellox::testing
