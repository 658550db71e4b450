#pragma once
// The small state that survives between runs of the companion, kept whole in one JSON file
// that is read and rewritten under the store's lock with an atomic replace.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace brellox::state {

namespace fs = std::filesystem;

// A lockdown verdict for one copy of a CLI.
struct Lockdown {
  bool OK = false;
  std::string Stage;
  std::string Reason;
  bool Canary = false;  // written only when true
  Time CheckedAt;
  // Which file the verdict was reached on (lockdown's FileIdentity); written only when set. A
  // verdict for another file at the same path and version does not count.
  std::string File{};
};

// One rate-limit window of a plan quota.
struct Window {
  std::string Kind;
  std::string Status;
  std::optional<double> UsedPercent;  // absent and 0 are different
  Time ResetsAt;                      // the zero time when there is none
};

struct Quota {
  std::optional<std::vector<Window>> Windows;  // absent is written as null
  Time ObservedAt;
};

// The copy of a CLI the user chose or installed.
struct Selected {
  std::string Path;
  std::string Source;
};

struct State {
  std::map<std::string, state::Lockdown> Lockdown;  // key from LockdownKey
  std::map<std::string, state::Quota> Quota;        // CLI name to its last known quota
  std::map<std::string, state::Selected> Selected;  // CLI name to its selected copy
  Time LastUpdateCheck;
};

// cli + "|" + path + "|" + version.
std::string LockdownKey(std::string_view cli, std::string_view path, std::string_view version);

// The file's text: two-space indentation, members in record order, map keys in byte order.
std::string Encode(const State& s);
// The state a file's text holds; anything that is not the state object is the empty state.
State Decode(std::string_view text);

// Lockdown records kept per CLI: the newest ones, besides those a change has just written.
inline constexpr size_t kVerdictsPerCLI = 8;

// Bounds the lockdown records after a change: records of a path that no longer exists go, and
// of each CLI's others only the newest stay. before is the map as it was read; records the
// change added or altered always stay.
void Prune(State& s, const std::map<std::string, state::Lockdown>& before);

// The state file of one process. Get and Update exclude each other, so concurrent updates in
// one process never lose each other's changes; Update also holds a lock on a file beside the
// state file ("state.json.lock") from its read to its rename, so that neither do those of
// other companions sharing the home.
class Store {
 public:
  explicit Store(fs::path path) : Path(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const fs::path Path;

  // A copy of the current state; a missing or unreadable file is the empty state.
  [[nodiscard]] State Get();
  // Reads the state, lets change modify it, and replaces the file atomically. Returns the
  // first error of writing; on failure the previous file is left as it was.
  [[nodiscard]] Result<void> Update(const std::function<void(State&)>& change);

 private:
  State read();
  std::mutex mu_;
};

// A store for that file; nothing is read or created yet.
std::shared_ptr<Store> Open(fs::path path);

}  // namespace brellox::state
