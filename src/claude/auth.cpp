#include "claude/auth.h"

#include "base/json.h"

namespace brellox::claude {
namespace {

bool readString(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

agent::Auth AuthStatus(const Token& token, const execx::Func& run, const std::string& bin,
                       const std::vector<std::string>& env) {
  execx::Input in;
  in.Name = bin;
  in.Args = {"auth", "status"};
  in.Env = env;
  in.Timeout = kAuthStatusTimeout;
  auto out = run ? run(token, in) : execx::Run(token, in);
  if (!out) {
    return agent::Auth{"unknown"};
  }
  return ParseAuth(out->Stdout);
}

agent::Auth ParseAuth(std::string_view out) {
  auto j = ParseJSON(out);
  agent::Auth a;
  bool loggedIn = false;
  if (!j || !j->is_object()) {
    a.State = "unknown";
    return a;
  }
  auto li = j->find("loggedIn");
  if (li != j->end() && !li->is_null() && !li->is_boolean()) {
    a.State = "unknown";
    return a;
  }
  loggedIn = li != j->end() && li->is_boolean() && li->get<bool>();
  agent::Auth read;
  if (!readString(*j, "authMethod", read.Method) || !readString(*j, "email", read.Account) ||
      !readString(*j, "subscriptionType", read.Plan)) {
    a.State = "unknown";
    return a;
  }
  if (!loggedIn) {
    a.State = "signed_out";
    return a;
  }
  read.State =
      read.Method == "claude.ai" || read.Method == "oauth_token" ? "signed_in" : "wrong_auth";
  return read;
}

}  // namespace brellox::claude
