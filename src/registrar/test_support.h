#pragma once
// Shared by the registrar tests: a recording stand-in for the command runner, and small
// file-system probes.

#include <sys/stat.h>

#include <algorithm>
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

#if defined(_WIN32)
// What the C runtime makes of Windows' attributes: read-only or not.
inline unsigned Mode(const fs::path& p) {
  std::error_code ec;
  auto perm = fs::symlink_status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(perm & fs::perms::mask) & 0777;
}
#else
inline unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

// Runs a program with one argument through the standard runner and returns what it printed.
inline std::string RunProgram(const fs::path& program, const std::string& arg) {
  execx::Input in;
  in.Name = program.string();
  in.Args = {arg};
  auto out = execx::Run(Token(), in);
  if (!out) {
    return "<" + out.error().Text() + ">";
  }
  std::string text = out->Stdout;
#if defined(_WIN32)
  // The helper's standard output is in text mode there.
  std::erase(text, '\r');
#endif
  if (out->ExitCode != 0) {
    return text + "<exit code " + std::to_string(out->ExitCode) + ">";
  }
  return text;
}

}  // namespace brellox::registrar
