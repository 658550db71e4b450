#include "signin/script.h"

#include "base/text.h"

namespace brellox::signin {
namespace {

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// In a batch file "%" starts a variable even inside double quotes; "%%" is one percent sign.
std::string doublePercent(std::string_view s) {
  return ReplaceAll(s, "%", "%%");
}

// "echo" takes the rest of its line bare, so outside double quotes the characters that would
// start another command or a redirection are escaped with "^"; inside quotes cmd takes them
// literally and a "^" would be printed.
std::string echoText(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '&' || c == '|' || c == '<' || c == '>' || c == '^')) {
      out += '^';
    }
    out += c;
  }
  return out;
}

Result<ScriptFile> windowsScript(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& message, const std::vector<std::string>& env) {
  // A double quote or a line break would end the quoted value, or the line, and let the rest of
  // the value run as commands. Arguments stand bare on the command line, so a command separator
  // or redirection in one would do the same.
  constexpr std::string_view kBreaksQuotes{"\"\r\n\0", 4};
  if (hasAny(program, kBreaksQuotes) || hasAny(message, "\r\n")) {
    return std::unexpected(ErrUnsafeValue());
  }
  for (const auto& a : args) {
    if (hasAny(a, kBreaksQuotes) || hasAny(a, "&|<>^")) {
      return std::unexpected(ErrUnsafeValue());
    }
  }
  for (const auto& e : env) {
    if (hasAny(e, kBreaksQuotes)) {
      return std::unexpected(ErrUnsafeValue());
    }
  }
  std::string text = "@echo off\r\nsetlocal\r\n";
  for (const auto& e : env) {
    text += "set \"" + doublePercent(e) + "\"\r\n";
  }
  text += "echo " + echoText(doublePercent(message)) + "\r\necho.\r\n";
  text += '"';
  text += doublePercent(program);
  text += '"';
  for (const auto& a : args) {
    text += ' ';
    text += doublePercent(a);
  }
  text += "\r\necho.\r\npause\r\n";
  return ScriptFile{"brellox-signin.cmd", std::move(text)};
}

// env takes its leading operands that hold "=" as assignments and its first other operand as
// the program, so an entry must be NAME=value with a name, and the program must not look like an
// assignment or an option of env's own.
bool envEntryOK(std::string_view e) {
  size_t eq = e.find('=');
  return eq != std::string_view::npos && eq > 0 && e[0] != '-';
}

// After a failed sign-in the window stays until the person has read it.
constexpr std::string_view kKeepOpenOnFailure =
    "status=$?\n"
    "if [ \"$status\" -ne 0 ]; then\n"
    "  printf '\\n%s\\n' \"The sign-in ended with exit code $status. Press Enter to close this "
    "window.\"\n"
    "  read -r answer\n"
    "fi\n"
    "exit \"$status\"\n";

Result<ScriptFile> posixScript(std::string_view goos, const std::string& program,
                               const std::vector<std::string>& args, const std::string& message,
                               const std::vector<std::string>& env) {
  // Single quotes hold any byte but NUL, which cannot reach a program and would be dropped.
  if (hasNul(program) || hasNul(message) || program.empty() || program[0] == '-' ||
      program.find('=') != std::string::npos) {
    return std::unexpected(ErrUnsafeValue());
  }
  for (const auto& a : args) {
    if (hasNul(a)) {
      return std::unexpected(ErrUnsafeValue());
    }
  }
  for (const auto& e : env) {
    if (hasNul(e) || !envEntryOK(e)) {
      return std::unexpected(ErrUnsafeValue());
    }
  }
  std::string text = "#!/bin/sh\ncd \"$HOME\" 2>/dev/null\nclear\n";
  text += "printf '%s\\n\\n' " + shQuote(message) + "\n";
  // env -i: the CLI sees only the given environment. The shell waits for it rather than being
  // replaced: a CLI that fails would otherwise close the window before its message is read.
  text += "env -i";
  for (const auto& e : env) {
    text += ' ';
    text += shQuote(e);
  }
  text += ' ';
  text += shQuote(program);
  for (const auto& a : args) {
    text += ' ';
    text += shQuote(a);
  }
  text += "\n";
  text += kKeepOpenOnFailure;
  return ScriptFile{goos == "darwin" ? "brellox-signin.command" : "brellox-signin.sh",
                    std::move(text)};
}

}  // namespace

const Error& ErrUnsafeValue() {
  static const Error e("signin: unsafe value in the command");
  return e;
}

std::string shQuote(std::string_view value) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string.
  std::string out = "'";
  out += ReplaceAll(value, "'", "'\\''");
  out += '\'';
  return out;
}

Result<ScriptFile> Script(std::string_view goos, const std::string& program,
                          const std::vector<std::string>& args, const std::string& message,
                          const std::vector<std::string>& env) {
  if (goos == "windows") {
    return windowsScript(program, args, message, env);
  }
  return posixScript(goos, program, args, message, env);
}

}  // namespace brellox::signin
