#pragma once
// The native confirmer asks the person at the computer, in a dialog of the operating system,
// whether the browser profile may pair. The user text never becomes part of a script: it travels
// in an environment variable (Windows), as a script argument (macOS) or as one argument.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timer.h"
#include "execx/execx.h"
#include "pairing/confirmer.h"

namespace brellox::pairing {

struct DialogTexts {
  std::string Question;
  std::string Title;
};

// The question names CleanUser(user), or "an unknown account" when that is empty.
DialogTexts DialogText(std::string_view user);

// SystemRoot, PATH, USERPROFILE, APPDATA, LOCALAPPDATA, TEMP and TMP as "NAME=value", each only
// when set to a non-empty value.
std::vector<std::string> minimalEnv();

class NativeConfirmer : public Confirmer {
 public:
  execx::Func Run;      // empty: the standard runner
  Duration Timeout{0};  // how long the person has to answer; 0 means 120 s
  std::string GOOS;     // "windows", "darwin" or another system; empty: this build's own
  // The full path of a program on the search path, if there is one; empty: a PATH search.
  std::function<std::optional<std::string>(std::string_view)> LookPath;
  // The value of an environment variable of the companion's; empty: the process environment.
  std::function<std::optional<std::string>(std::string_view)> Getenv;

  [[nodiscard]] Result<bool> Confirm(const Token& token, std::string_view user) override;
};

}  // namespace brellox::pairing
