#pragma once
// Test support: the real claude program the suite runs (installed by scripts/install-test-clis),
// set up as the companion starts it, and a recorder of its raw output lines.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"

namespace brellox::claude {

class RealClaude {
 public:
  RealClaude();

  const std::string& Bin() const { return bin_; }
  bool Available() const;
  std::string Missing() const;

  // A run in dir: an empty configuration folder, a work and a files folder, the companion's
  // child environment plus extraEnv (passed as given, unfiltered), the lockdown checks' limits.
  agent::Job Job(const std::filesystem::path& dir,
                 const std::vector<std::string>& extraEnv = {}) const;

  // Runs job's program as the adapter does and returns its output lines as written. When
  // saveAs is given, the lines are also kept in the build's recordings folder under that name
  // (one per line), for the benchmark.
  [[nodiscard]] Result<std::vector<std::string>> Record(const agent::Job& job,
                                                        const std::string& saveAs = "") const;

 private:
  std::string bin_;
};

// The build's folder of recorded transcripts.
std::filesystem::path RecordingsDir();

}  // namespace brellox::claude
