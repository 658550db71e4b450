// The login-shell lookup: a CLI installed by a version manager or a shell profile is on the PATH
// of the user's terminal but not on the PATH a browser passes to the companion.
//
// The shell runs as an interactive login shell ("-i -l -c"), as a terminal starts it: Debian's
// ~/.bashrc, where nvm adds its folder, returns at once when the shell is not interactive.
// Standard input is /dev/null, so a profile that asks for input reads end-of-file instead of
// waiting, and the run has the usual time limit. PATH is printed between two markers made anew
// for each lookup: profiles may print banners or messages of their own on standard output.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/random.h"
#include "clis/clis.h"

namespace brellox::clis {
namespace {

bool runnable(const std::string& path) {
  return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0;
}

std::string accountShell() {
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) {
    return pw->pw_shell;
  }
  return {};
}

std::string marker() {
  auto rnd = RandomBytes(12);
  // Without randomness a fixed marker still works for every profile that does not print it.
  return "::brellox-path-" + (rnd ? HexEncode(*rnd) : std::string("0")) + "::";
}

std::optional<std::vector<std::string>> between(const std::string& text, std::string_view mark) {
  size_t start = text.find(mark);
  if (start == std::string::npos) {
    return std::nullopt;
  }
  start += mark.size();
  size_t end = text.find(mark, start);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  return splitPathList(std::string_view(text).substr(start, end - start));
}

}  // namespace

// $SHELL when it names a program that exists (it can be left over from an account whose shell
// changed), else the account's shell, else /bin/sh.
std::string loginShell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && runnable(s)) {
    return s;
  }
  if (std::string s = accountShell(); runnable(s)) {
    return s;
  }
  return "/bin/sh";
}

std::vector<std::string> lookupLoginShellPath(const Token& token, const execx::Func& exec) {
  std::string shell = loginShell();
  std::string mark = marker();
  std::string script = fmt::format("printf '\\n%s%s%s\\n' '{0}' \"$PATH\" '{0}'", mark);
  auto out = exec(token, {.Name = shell, .Args = {"-i", "-l", "-c", script}, .Timeout = kShellLimit});
  if (out) {
    if (auto dirs = between(out->Stdout, mark)) {
      return *dirs;
    }
  }
  // A shell that refuses to be interactive without a terminal: the plain login shell, unless
  // the first run used up the time limit or was cut.
  if (token.Fired() || (out && out->ExitCode == -1)) {
    return {};
  }
  out = exec(token, {.Name = shell, .Args = {"-l", "-c", script}, .Timeout = kShellLimit});
  if (!out) {
    return {};
  }
  return between(out->Stdout, mark).value_or(std::vector<std::string>{});
}

}  // namespace brellox::clis
