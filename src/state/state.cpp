#include "state/state.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/lock.h"

namespace brellox::state {
namespace {

// Whole numbers are written without a fraction, as the file always had them.
ordered_json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

ordered_json encode(const Lockdown& l) {
  ordered_json o = ordered_json::object();
  o["ok"] = l.OK;
  if (!l.Stage.empty()) {
    o["stage"] = l.Stage;
  }
  if (!l.Reason.empty()) {
    o["reason"] = l.Reason;
  }
  if (l.Canary) {
    o["canary"] = true;
  }
  o["checkedAt"] = l.CheckedAt.RFC3339Nano();
  if (!l.File.empty()) {
    o["file"] = l.File;
  }
  return o;
}

ordered_json encode(const Window& w) {
  ordered_json o = ordered_json::object();
  o["kind"] = w.Kind;
  if (!w.Status.empty()) {
    o["status"] = w.Status;
  }
  if (w.UsedPercent) {
    o["usedPercent"] = number(*w.UsedPercent);
  }
  o["resetsAt"] = w.ResetsAt.RFC3339Nano();
  return o;
}

ordered_json encode(const Quota& q) {
  ordered_json o = ordered_json::object();
  if (q.Windows) {
    ordered_json list = ordered_json::array();
    for (const auto& w : *q.Windows) {
      list.push_back(encode(w));
    }
    o["windows"] = std::move(list);
  } else {
    o["windows"] = nullptr;
  }
  o["observedAt"] = q.ObservedAt.RFC3339Nano();
  return o;
}

ordered_json encode(const Selected& s) {
  ordered_json o = ordered_json::object();
  o["path"] = s.Path;
  o["source"] = s.Source;
  return o;
}

template <class T>
void encodeMap(ordered_json& out, const char* key, const std::map<std::string, T>& m) {
  if (m.empty()) {
    return;
  }
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) {  // std::map keeps byte order
    o[k] = encode(v);
  }
  out[key] = std::move(o);
}

// Reads members of one object; the first member of the wrong type makes the whole text
// unreadable. A null member leaves its field as it is.
class reader {
 public:
  bool bad = false;

  const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  void str(const json& obj, const char* key, std::string& out) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_string()) {
      return fail();
    }
    out = v->get<std::string>();
  }

  void boolean(const json& obj, const char* key, bool& out) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_boolean()) {
      return fail();
    }
    out = v->get<bool>();
  }

  void time(const json& obj, const char* key, Time& out) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_string()) {
      return fail();
    }
    auto t = Time::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
      return fail();
    }
    out = *t;
  }

  void num(const json& obj, const char* key, std::optional<double>& out) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_number()) {
      return fail();
    }
    out = v->get<double>();
  }

  const json* object(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v != nullptr && !v->is_object()) {
      fail();
      return nullptr;
    }
    return v;
  }

  void fail() { bad = true; }
};

void decode(reader& r, const json& o, Lockdown& l) {
  r.boolean(o, "ok", l.OK);
  r.str(o, "stage", l.Stage);
  r.str(o, "reason", l.Reason);
  r.boolean(o, "canary", l.Canary);
  r.time(o, "checkedAt", l.CheckedAt);
  r.str(o, "file", l.File);
}

void decode(reader& r, const json& o, Window& w) {
  r.str(o, "kind", w.Kind);
  r.str(o, "status", w.Status);
  r.num(o, "usedPercent", w.UsedPercent);
  r.time(o, "resetsAt", w.ResetsAt);
}

void decode(reader& r, const json& o, Quota& q) {
  if (const json* list = r.member(o, "windows")) {
    if (!list->is_array()) {
      return r.fail();
    }
    q.Windows.emplace();
    for (const auto& item : *list) {
      if (!item.is_object()) {
        return r.fail();
      }
      decode(r, item, q.Windows->emplace_back());
    }
  }
  r.time(o, "observedAt", q.ObservedAt);
}

void decode(reader& r, const json& o, Selected& s) {
  r.str(o, "path", s.Path);
  r.str(o, "source", s.Source);
}

template <class T>
void decodeMap(reader& r, const json& obj, const char* key, std::map<std::string, T>& out) {
  const json* m = r.object(obj, key);
  if (m == nullptr) {
    return;
  }
  for (const auto& [k, v] : m->items()) {
    if (v.is_null()) {
      out[k];
      continue;
    }
    if (!v.is_object()) {
      return r.fail();
    }
    decode(r, v, out[k]);
  }
}

}  // namespace

std::string LockdownKey(std::string_view cli, std::string_view path, std::string_view version) {
  std::string key;
  key.reserve(cli.size() + path.size() + version.size() + 2);
  key.append(cli).append("|").append(path).append("|").append(version);
  return key;
}

std::string Encode(const State& s) {
  ordered_json o = ordered_json::object();
  encodeMap(o, "lockdown", s.Lockdown);
  encodeMap(o, "quota", s.Quota);
  encodeMap(o, "selected", s.Selected);
  o["lastUpdateCheck"] = s.LastUpdateCheck.RFC3339Nano();
  return MarshalFile(o);
}

State Decode(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    return {};
  }
  reader r;
  State s;
  decodeMap(r, *parsed, "lockdown", s.Lockdown);
  decodeMap(r, *parsed, "quota", s.Quota);
  decodeMap(r, *parsed, "selected", s.Selected);
  r.time(*parsed, "lastUpdateCheck", s.LastUpdateCheck);
  if (r.bad) {
    return {};
  }
  return s;
}

namespace {

bool same(const Lockdown& a, const Lockdown& b) {
  return a.OK == b.OK && a.Stage == b.Stage && a.Reason == b.Reason && a.Canary == b.Canary &&
         a.CheckedAt.Equal(b.CheckedAt);
}

// Whether the path of a lockdown key is known to be gone; a path that cannot be looked at, or
// a key of another shape, is kept.
bool pathGone(std::string_view key) {
  auto first = key.find('|');
  auto last = key.rfind('|');
  if (first == std::string_view::npos || last <= first + 1) {
    return false;
  }
  std::error_code ec;
  auto st = fs::symlink_status(PathFromUTF8(key.substr(first + 1, last - first - 1)), ec);
  return st.type() == fs::file_type::not_found;
}

}  // namespace

void Prune(State& s, const std::map<std::string, state::Lockdown>& before) {
  // The records a change wrote stay whatever else holds; the others compete for what is left.
  std::map<std::string, size_t> kept;
  std::map<std::string, std::vector<std::pair<Time, std::string>>> others;
  for (auto it = s.Lockdown.begin(); it != s.Lockdown.end();) {
    const std::string& key = it->first;
    std::string cli = key.substr(0, key.find('|'));
    auto was = before.find(key);
    if (was == before.end() || !same(was->second, it->second)) {
      kept[cli]++;
      ++it;
      continue;
    }
    if (pathGone(key)) {
      it = s.Lockdown.erase(it);
      continue;
    }
    others[cli].emplace_back(it->second.CheckedAt, key);
    ++it;
  }
  for (auto& [cli, list] : others) {
    size_t room = kVerdictsPerCLI > kept[cli] ? kVerdictsPerCLI - kept[cli] : 0;
    if (list.size() <= room) {
      continue;
    }
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.first.After(b.first); });
    for (size_t i = room; i < list.size(); i++) {
      s.Lockdown.erase(list[i].second);
    }
  }
}

State Store::read() {
  auto text = ReadFile(Path);
  if (!text) {
    return {};
  }
  return Decode(*text);
}

State Store::Get() {
  std::lock_guard lk(mu_);
  return read();
}

// The lock file beside the state file makes read, change and replace one step for every
// companion sharing the home: without it, a change another process wrote between our read and
// our rename would be lost.
Result<void> Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lk(mu_);
  fs::path dir = Path.parent_path();
  BRELLOX_TRY(MakePrivateDirs(dir));
  fs::path lockPath = Path;
  lockPath += ".lock";
  BRELLOX_ASSIGN_OR_RETURN(FileLock held, LockFile(lockPath));
  State s = read();
  const auto before = s.Lockdown;
  change(s);
  Prune(s, before);
  std::string text = Encode(s);
  return AtomicWriteFile(Path, text, ".state-", fs::perms::owner_read | fs::perms::owner_write);
}

std::shared_ptr<Store> Open(fs::path path) {
  return std::make_shared<Store>(std::move(path));
}

}  // namespace brellox::state
