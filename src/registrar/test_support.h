#pragma once
// Shared by the registrar tests: a recording stand-in for the command runner, and small
// file-system probes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "execx/execx.h"

namespace brellox::registrar {

namespace fs = std::filesystem;

// Records every call; answer decides each call's outcome (default: exit code 0).
struct FakeRunner {
  std::vector<execx::Input> calls;
  std::function<Result<execx::Output>(const execx::Input&)> answer;

  execx::Func Func() {
    return [this](const Token&, const execx::Input& in) -> Result<execx::Output> {
      calls.push_back(in);
      if (answer) {
        return answer(in);
      }
      return execx::Output{};
    };
  }

  // Each call as its program and arguments joined by spaces.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      std::vector<std::string> parts{c.Name};
      parts.insert(parts.end(), c.Args.begin(), c.Args.end());
      out.push_back(Join(parts, " "));
    }
    return out;
  }
};

inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Runs a program with one argument and returns what it printed.
inline std::string RunProgram(const fs::path& program, const std::string& arg) {
  std::string cmd = "'" + program.string() + "' " + arg;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    return "<popen failed>";
  }
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  int status = ::pclose(f);
  if (status != 0) {
    out += "<exit status " + std::to_string(status) + ">";
  }
  return out;
}

}  // namespace brellox::registrar
