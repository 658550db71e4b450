// A stand-in for the claude program that the adapter tests start. It follows the script file
// named by FAKE_CLAUDE_SCRIPT, one command per line:
//   args PATH        write the arguments (after the program name) to PATH as a JSON array
//   env PATH         write the environment to PATH, one entry a line
//   stdin PATH       read standard input to its end and write it to PATH
//   out TEXT         write TEXT and a line feed to standard output
//   err TEXT         the same on standard error
//   long N           write a line of N letters
//   sleep MS         pause
//   stubborn         ignore interrupt and terminate from now on
//   background PATH  leave a process behind that holds the output pipes; its pid goes to PATH
//   hang             wait until killed
//   exit N           exit with status N (the end of the script exits with 0)

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

[[noreturn]] void forever() {
  while (true) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("FAKE_CLAUDE_SCRIPT");
  if (script == nullptr) {
    writeAll(2, "FAKE_CLAUDE_SCRIPT is not set\n");
    return 2;
  }
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "args") {
      nlohmann::json a = nlohmann::json::array();
      for (int i = 1; i < argc; i++) {
        a.push_back(argv[i]);
      }
      writeFile(arg, a.dump());
    } else if (cmd == "env") {
      std::string all;
      for (char** e = environ; *e != nullptr; e++) {
        all += std::string(*e) + "\n";
      }
      writeFile(arg, all);
    } else if (cmd == "stdin") {
      std::ostringstream all;
      all << std::cin.rdbuf();
      writeFile(arg, all.str());
    } else if (cmd == "out") {
      writeAll(1, arg + "\n");
    } else if (cmd == "err") {
      writeAll(2, arg + "\n");
    } else if (cmd == "long") {
      writeAll(1, std::string(std::stoul(arg), 'x') + "\n");
    } else if (cmd == "sleep") {
      long ms = std::stol(arg);
      struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
      ::nanosleep(&ts, nullptr);
    } else if (cmd == "stubborn") {
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "background") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();  // out of the process group as well
        forever();
      }
      writeFile(arg, std::to_string(pid));
    } else if (cmd == "hang") {
      forever();
    } else if (cmd == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
