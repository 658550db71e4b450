#pragma once
// Runs a short-lived external program to completion and hands back its whole output.
// Every component takes the runner as a replaceable Func, so tests can put another in its place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"

namespace brellox::execx {

struct Input {
  std::string Name{};
  std::vector<std::string> Args{};
  // Absent: the companion's own environment is inherited. Present (even empty): the whole one.
  std::optional<std::vector<std::string>> Env{};
  std::string Dir{};
  std::string Stdin{};  // empty: no input
  Duration Timeout{0};  // 0 means 30 s
};

struct Output {
  std::string Stdout{};
  std::string Stderr{};
  int64_t ExitCode = 0;  // -1 when no code is known
};

// A non-zero exit is a result, not an error; an error means the program could not be run.
using Func = std::function<Result<Output>(const Token&, const Input&)>;

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
// After the program ends, how long output is still read from programs it left running that
// hold its pipes open; then the run returns without them.
inline constexpr Duration kOutputGrace = std::chrono::seconds(1);

// What a run keeps of each of its two outputs. A program that writes more is stopped, and the
// run fails saying so: a short command never needs more, and a runaway one must not take the
// companion's memory with it.
inline constexpr size_t kMaxOutput = size_t{4} << 20;

// The error of a run whose program wrote more than kMaxOutput bytes to one output.
[[nodiscard]] Error OutputTooLarge(std::string_view name);

// The standard runner. When the time limit or the token fires, the program and every program
// it started in its process group are killed; a killed program has ExitCode -1 and no error.
Result<Output> Run(const Token& token, const Input& in);

// The time limit of a run: in.Timeout, or kDefaultTimeout when that is 0.
Duration TimeLimit(const Input& in);

}  // namespace brellox::execx
