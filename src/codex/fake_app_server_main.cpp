// A scripted stand-in for "codex app-server" that the client tests start. Each argument is one
// step, run in order:
//   read N     read N lines; each is echoed to standard error as "got <line>", and the id of a
//              request is remembered under its method
//   send TEXT  write TEXT as one line, with {{method}} replaced by the remembered id
//   flood N    write N notifications {"method":"n","params":{"i":0..N-1}}
//   eof        read until standard input ends
//   exit N     end with status N
// After the last step it exits with status 0.

#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <string>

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

void readLines(long n) {
  std::string line;
  for (long i = 0; i < n && std::getline(std::cin, line); i++) {
    std::cerr << "got " << line << std::endl;
    auto m = nlohmann::json::parse(line, nullptr, false);
    if (m.is_object() && m.contains("method") && m.contains("id")) {
      ids[m["method"].get<std::string>()] = m["id"].dump();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string step = argv[i];
    std::string verb = step.substr(0, step.find(' '));
    std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
    if (verb == "read") {
      readLines(std::stol(rest));
    } else if (verb == "send") {
      std::cout << fill(rest) << std::endl;
    } else if (verb == "flood") {
      for (long k = 0; k < std::stol(rest); k++) {
        std::cout << R"({"method":"n","params":{"i":)" << k << "}}\n";
      }
      std::cout.flush();
    } else if (verb == "eof") {
      readLines(std::numeric_limits<long>::max());
    } else if (verb == "exit") {
      return std::stoi(rest);
    } else {
      std::cerr << "unknown step " << step << std::endl;
      return 2;
    }
  }
  return 0;
}
