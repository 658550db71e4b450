#include "execx/execx.h"

#include <fmt/format.h>

#include "base/text.h"
#include "execx/process.h"

namespace brellox::execx {

Error OutputTooLarge(std::string_view name) {
  return Error(fmt::format("exec: {}: more than {} MiB of output, so it was stopped", name,
                           kMaxOutput >> 20));
}

Duration TimeLimit(const Input& in) {
  return in.Timeout == Duration::zero() ? kDefaultTimeout : in.Timeout;
}

Result<Output> Run(const Token& token, const Input& in) {
  // The time limit is kept by the runner's own wait rather than a timer, so the kill happens
  // on the thread that also reaps the program.
  Duration limit = TimeLimit(in);
  if (auto e = token.Err()) {
    return std::unexpected(*e);
  }
  if (limit < Duration::zero()) {
    return std::unexpected(errs::DeadlineExceeded());
  }
  if (in.Name.empty()) {
    return Fail("exec: no command");
  }
  return runProcess(token, in, Clock::now() + limit);
}

std::vector<std::string> withSystemRoot(std::vector<std::string> env,
                                        const std::optional<std::string>& own) {
  for (const auto& e : env) {
    if (ToLower(e.substr(0, e.find('='))) == "systemroot") {
      return env;
    }
  }
  if (own) {
    env.push_back("SYSTEMROOT=" + *own);
  }
  return env;
}

}  // namespace brellox::execx
