#include "agent/agent.h"

namespace brellox::agent {

const std::string& Job::Files() const {
  return FilesDir.empty() ? Dir : FilesDir;
}

Hooks Hooks::Safe() const {
  Hooks h = *this;
  if (!h.Touch) {
    h.Touch = [] {};
  }
  if (!h.RateLimit) {
    h.RateLimit = [](const agent::RateLimit&) {};
  }
  if (!h.Log) {
    h.Log = [](std::string_view) {};
  }
  return h;
}

bool Hooks::Unreachable() const {
  if (!ProxyStats) {
    return false;
  }
  ProxyCounts c = ProxyStats();
  return c.Requests > 0 && c.Failures > 0 && c.Successes == 0;
}

}  // namespace brellox::agent
