// The login-shell lookup: a CLI installed by a version manager or a shell profile is on the PATH
// of the user's terminal but not on the PATH a browser passes to the companion.
//
// The shell runs with "-l -c" so it reads the login profile files, and prints PATH between two
// markers: profiles may print banners or messages of their own on standard output.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "clis/clis.h"

namespace brellox::clis {
namespace {

constexpr std::string_view kMarker = "::brellox-path::";

std::string loginShell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') {
    return s;
  }
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) {
    return pw->pw_shell;
  }
  return {};
}

}  // namespace

std::vector<std::string> lookupLoginShellPath(const Token& token, const execx::Func& exec) {
  std::string shell = loginShell();
  if (shell.empty()) {
    return {};
  }
  std::string script = fmt::format("printf '\\n%s%s%s\\n' '{0}' \"$PATH\" '{0}'", kMarker);
  auto out = exec(token, {.Name = shell, .Args = {"-l", "-c", script}, .Timeout = kShellLimit});
  if (!out) {
    return {};
  }
  const std::string& text = out->Stdout;
  size_t start = text.find(kMarker);
  if (start == std::string::npos) {
    return {};
  }
  start += kMarker.size();
  size_t end = text.find(kMarker, start);
  if (end == std::string::npos) {
    return {};
  }
  return splitPathList(std::string_view(text).substr(start, end - start));
}

}  // namespace brellox::clis
