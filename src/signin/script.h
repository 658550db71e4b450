#pragma once
// The sign-in script: a few lines that show a message and then run the CLI's own sign-in
// command with a prepared environment, in the script language of the system's terminal.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::signin {

struct ScriptFile {
  std::string Name;  // "brellox-signin.cmd", "brellox-signin.command" or "brellox-signin.sh"
  std::string Text;
};

// "signin: unsafe value in the command": a value that would end its quoting, start another
// command or change which program runs. Such a script is never written.
const Error& ErrUnsafeValue();

// The value in single quotes, every single quote in it written as '\'' (close, escaped quote,
// open). Every value of a POSIX script is quoted so, whether it needs it or not.
std::string shQuote(std::string_view value);

// The script for goos ("windows", "darwin" or any other system) that prints message and runs
// program with args (given one by one) and exactly the environment entries env ("NAME=value").
// Pure: no file is touched.
[[nodiscard]] Result<ScriptFile> Script(std::string_view goos, const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& message,
                                        const std::vector<std::string>& env);

}  // namespace brellox::signin
