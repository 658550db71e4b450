// One of the companions the multi-process test runs on one home: it records rate-limit windows
// and lockdown verdicts in the state file and logs lines, through the same store and log as serve
// mode. Arguments: HOME ID ROUNDS LINES; each round is one state change and LINES log lines, each
// line "mp ID ROUND LINE" and padding, so the test can tell every line apart and see it whole.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "state/state.h"

int main(int argc, char** argv) {
  using namespace brellox;
  if (argc != 5) {
    std::fputs("usage: companion_helper HOME ID ROUNDS LINES\n", stderr);
    return 2;
  }
  const std::filesystem::path home = argv[1];
  const std::string id = argv[2];
  const int rounds = std::atoi(argv[3]);
  const int lines = std::atoi(argv[4]);
  state::Store store(home / ".brellox" / "state.json");
  diagnostics::Log::Options opts;
  opts.Home = std::string();
  diagnostics::Log log(home / ".brellox" / "logs" / "companion.log", std::move(opts));
  // An executable that exists, so that pruning keeps the verdicts.
  const std::string bin = argv[0];
  // Short words: a long run of letters would be redacted as an opaque string.
  std::string pad;
  for (int i = 0; i < 100; i++) {
    pad += "xyz ";
  }
  int failed = 0;
  for (int r = 0; r < rounds; r++) {
    auto w = store.Update([&](state::State& s) {
      state::Window w;
      w.Kind = "five_hour";
      w.UsedPercent = r;
      state::Quota& q = s.Quota[fmt::format("q-{}-{}", id, r)];
      q.Windows = std::vector<state::Window>{w};
      q.ObservedAt = Time::FromUnix(r);
      if (r < static_cast<int>(state::kVerdictsPerCLI)) {
        state::Lockdown& l = s.Lockdown[state::LockdownKey("cli-" + id, bin, fmt::format("1.0.{}", r))];
        l.OK = true;
        l.CheckedAt = Time::FromUnix(r);
      }
    });
    failed += w ? 0 : 1;
    for (int l = 0; l < lines; l++) {
      log.Printf("mp {} {} {} {}", id, r, l, pad);
    }
  }
  return failed == 0 ? 0 : 1;
}
