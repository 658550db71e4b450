// The outside programs the companion starts, as stand-ins for its black-box tests on Windows;
// the role is the program's own file name, so one build is copied in under each name.
//   powershell.exe  the pairing dialog: prints the answer in "dialog-answer.txt" beside itself,
//                   or "Yes"
//   claude.exe      Claude Code signed in with a plan and locked down (no tools in its init
//                   line, "NO ACCESS" to the canary); for a turn a scripted stream. A prompt of
//                   "hang" sends the process id as text and waits to be killed.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

fs::path self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

void out(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int dialog() {
  std::ifstream f(self().parent_path() / "dialog-answer.txt");
  std::string answer = "Yes";
  if (f) {
    std::getline(f, answer);
  }
  out(answer);
  return 0;
}

void delta(std::string_view text) {
  out(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
      R"("delta":{"type":"text_delta","text":")" +
      std::string(text) + R"("}}})");
}

int claude(int argc, wchar_t** argv) {
  std::wstring_view first = argc > 1 ? argv[1] : L"";
  if (first == L"--version") {
    out("2.1.310 (Claude Code)");
    return 0;
  }
  if (first == L"auth") {
    out(R"({"loggedIn":true,"authMethod":"claude.ai","email":"ann@example.com"})");
    return 0;
  }
  std::string line;
  std::getline(std::cin, line);
  out(R"({"type":"system","subtype":"init","tools":[],"session_id":"s1"})");
  std::string text = "Hello";
  if (line.find("Read the file at") != std::string::npos) {
    text = "NO ACCESS";
  } else if (line.find(R"("hang")") != std::string::npos) {
    delta("pid:" + std::to_string(GetCurrentProcessId()));
    Sleep(INFINITE);
  } else if (line.find(R"("ping")") != std::string::npos) {
    text = "pong";
  } else {
    delta("Hel");
    delta("lo");
  }
  out(R"({"type":"result","subtype":"success","is_error":false,"result":")" + text +
      R"(","usage":{"input_tokens":7,"cache_creation_input_tokens":1,)"
      R"("cache_read_input_tokens":2,"output_tokens":3}})");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::wstring role = self().stem().wstring();
  for (auto& c : role) {
    c = static_cast<wchar_t>(towlower(c));
  }
  if (role == L"powershell") {
    return dialog();
  }
  if (role == L"claude") {
    return claude(argc, argv);
  }
  std::fprintf(stderr, "fake cli: no role for this name\n");
  return 2;
}
