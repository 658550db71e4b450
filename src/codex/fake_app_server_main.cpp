// A scripted stand-in for "codex app-server" that the client and adapter tests start. The steps
// are the arguments after "--script" when there is one (the adapter puts its own arguments
// first), else the lines of FAKE_APP_SERVER_SCRIPT when set, else all arguments. Run in order:
//   read N     read N lines; each is echoed to standard error as "got <line>" (and appended to
//              the file FAKE_APP_SERVER_LOG names, when set), and the id of a request is
//              remembered under its method
//   until M    read lines as "read" does until one is a request or notification named M
//   send TEXT  write TEXT as one line, with {{method}} replaced by the remembered id
//   flood N    write N notifications {"method":"n","params":{"i":0..N-1}}
//   eof        read until standard input ends
//   exit N     end with status N
//   hold       wait for a signal, also once standard input has ended
// After the last step it exits with status 0.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::map<std::string, std::string> ids;  // method to the raw id of its request

std::string fill(std::string text) {
  for (size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at)) {
    size_t end = text.find("}}", at);
    if (end == std::string::npos) {
      break;
    }
    std::string id = ids[text.substr(at + 2, end - at - 2)];
    text.replace(at, end + 2 - at, id);
    at += id.size();
  }
  return text;
}

// Reads n lines, or until a message named until.
void readLines(long n, const std::string& until = "") {
  std::string line;
  for (long i = 0; i < n && std::getline(std::cin, line); i++) {
    std::cerr << "got " << line << std::endl;
    if (const char* log = std::getenv("FAKE_APP_SERVER_LOG")) {
      std::ofstream(log, std::ios::app) << line << "\n";
    }
    auto m = nlohmann::json::parse(line, nullptr, false);
    if (!m.is_object() || !m.contains("method") || !m["method"].is_string()) {
      continue;
    }
    std::string method = m["method"].get<std::string>();
    if (m.contains("id")) {
      ids[method] = m["id"].dump();
    }
    if (!until.empty() && method == until) {
      return;
    }
  }
}

std::vector<std::string> steps(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--script") {
      return {args.begin() + long(i) + 1, args.end()};
    }
  }
  if (const char* script = std::getenv("FAKE_APP_SERVER_SCRIPT")) {
    std::vector<std::string> out;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& step : steps(argc, argv)) {
    std::string verb = step.substr(0, step.find(' '));
    std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
    if (verb == "read") {
      readLines(std::stol(rest));
    } else if (verb == "until") {
      readLines(std::numeric_limits<long>::max(), rest);
    } else if (verb == "send") {
      std::cout << fill(rest) << std::endl;
    } else if (verb == "flood") {
      for (long k = 0; k < std::stol(rest); k++) {
        std::cout << R"({"method":"n","params":{"i":)" << k << "}}\n";
      }
      std::cout.flush();
    } else if (verb == "eof") {
      readLines(std::numeric_limits<long>::max());
    } else if (verb == "hold") {
      while (true) {
        pause();
      }
    } else if (verb == "exit") {
      return std::stoi(rest);
    } else {
      std::cerr << "unknown step " << step << std::endl;
      return 2;
    }
  }
  return 0;
}
