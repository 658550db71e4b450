#include "claude/real_claude.h"

#include <thread>

#include "base/files.h"
#include "claude/adapter.h"
#include "proc/child.h"
#include "proc/env.h"
#include "proc/lines.h"
#include "proc/scratch.h"
#include "proc/watchdog.h"

namespace brellox::claude {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RealClaude::RealClaude()
    : bin_(std::string(BRELLOX_TEST_CLIS) +
           "/node_modules/@anthropic-ai/claude-code-linux-x64/claude") {}

bool RealClaude::Available() const {
  return fs::exists(bin_);
}

std::string RealClaude::Missing() const {
  return "no real claude at " + bin_ + "; run scripts/install-test-clis";
}

agent::Job RealClaude::Job(const fs::path& dir, const std::vector<std::string>& extraEnv) const {
  for (const char* sub : {"config", "work", "files", "tmp"}) {
    fs::create_directories(dir / sub);
  }
  agent::Job s;
  s.Bin = bin_;
  s.Version = "2.1.310";
  s.Env = proc::ChildEnv(
      fs::path(bin_).parent_path().string(), "CLAUDE_CONFIG_DIR", (dir / "config").string(),
      {"DISABLE_UPDATES=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}, (dir / "tmp").string());
  s.Env.insert(s.Env.end(), extraEnv.begin(), extraEnv.end());
  s.Dir = (dir / "work").string();
  s.FilesDir = (dir / "files").string();
  s.ConfigDir = (dir / "config").string();
  s.Limits = {40s, 60s, 180s};
  return s;
}

Result<std::vector<std::string>> RealClaude::Record(const agent::Job& job,
                                                    const std::string& saveAs) const {
  fs::path files = job.Files();
  BRELLOX_TRY(proc::WritePrivate(files / "system.txt", job.System));
  BRELLOX_ASSIGN_OR_RETURN(auto cfg, MCPConfig(job.MCPURL, job.MCPHeaders));
  BRELLOX_TRY(proc::WritePrivate(files / "mcp.json", cfg));
  BRELLOX_ASSIGN_OR_RETURN(auto input, Input(job.Prompt, job.Images));
  // As the adapter does: the CLI's cache (its MCP logs) stays in the run's folder.
  BRELLOX_TRY(MakeDirs(files / "cache", fs::perms::owner_all));
  BRELLOX_ASSIGN_OR_RETURN(
      auto child,
      proc::Start(job.Bin,
                  Args(job, (files / "mcp.json").string(), (files / "system.txt").string()),
                  WithCacheHome(job.Env, (files / "cache").string()), job.Dir));
  std::weak_ptr<proc::Child> weak = child;
  auto dog = proc::NewDog(job.Limits, [weak](std::string_view) {
    if (auto c = weak.lock()) {
      c->Kill();
    }
  });
  std::thread writer([child, input] {
    (void)child->Stdin.Write(input);
    (void)child->Stdin.Close();
  });
  std::thread drain([child] {
    char buf[4096];
    while (child->Stderr.Read(buf, sizeof buf).value_or(0) > 0) {
    }
  });
  std::vector<std::string> lines;
  auto read = proc::ReadLines(child->Stdout, [&](std::string_view l) {
    dog->Touch();
    lines.emplace_back(l);
  });
  (void)child->Wait();
  dog->Stop();
  writer.join();
  drain.join();
  BRELLOX_TRY(read);
  if (!saveAs.empty()) {
    std::string text;
    for (const auto& l : lines) {
      text += l + "\n";
    }
    BRELLOX_TRY(MakeDirs(RecordingsDir(), fs::perms::owner_all));
    BRELLOX_TRY(WritePrivateFile(RecordingsDir() / saveAs, text));
  }
  return lines;
}

fs::path RecordingsDir() {
  return BRELLOX_CLAUDE_RECORDINGS;
}

}  // namespace brellox::claude
