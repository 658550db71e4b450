#pragma once
// Runs a short-lived external program to completion and hands back its whole output.
// Every component takes the runner as a replaceable Func, so tests can put another in its place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"

namespace brellox::execx {

struct Input {
  std::string Name;
  std::vector<std::string> Args;
  // Absent: the companion's own environment is inherited. Present (even empty): the whole one.
  std::optional<std::vector<std::string>> Env;
  std::string Dir;
  std::string Stdin;
  Duration Timeout{0};  // 0 means 30 s
};

struct Output {
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = 0;  // -1 when no code is known
};

// A non-zero exit is a result, not an error; an error means the program could not be run.
using Func = std::function<Result<Output>(const Token&, const Input&)>;

// The standard runner.
Result<Output> Run(const Token& token, const Input& in);

}  // namespace brellox::execx
