#include "base/owner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/random.h"

namespace brellox {

// Implemented per system: whether the entry belongs to this user (POSIX: its owner's uid).
bool ownedByUser(const fs::path& entry);

namespace {

std::optional<uint64_t> number(std::string_view& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != '.') {
    return std::nullopt;
  }
  s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
  return v;
}

// A leftover from before names carried a mark is removed once nobody has touched it for this long:
// no companion keeps a temporary that long.
constexpr auto kUnmarkedAge = std::chrono::hours(24);

bool stale(const fs::path& entry) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(entry, ec)) || ec) {
    return false;
  }
  auto when = fs::last_write_time(entry, ec);
  return !ec && fs::file_time_type::clock::now() - when > kUnmarkedAge;
}

}  // namespace

std::string OwnerMark(const Owner& o) {
  return std::to_string(o.Pid) + "." + std::to_string(o.Start) + "." + std::to_string(o.Space) +
         ".";
}

Result<std::string> OwnedName(std::string_view prefix) {
  auto rnd = RandomBytes(8);
  if (!rnd) {
    return std::unexpected(rnd.error());
  }
  return std::string(prefix) + OwnerMark(SelfOwner()) + HexEncode(*rnd);
}

std::optional<Owner> ParseOwnerMark(std::string_view rest) {
  auto pid = number(rest);
  if (!pid) {
    return std::nullopt;
  }
  auto start = number(rest);
  if (!start || *pid == 0) {
    return std::nullopt;
  }
  auto space = number(rest);
  if (!space) {
    return std::nullopt;
  }
  return Owner{*pid, *start, *space};
}

std::vector<std::string> SweepLeftovers(const fs::path& dir, std::string_view prefix) {
  return SweepLeftovers(dir, std::vector<std::string_view>{prefix});
}

std::vector<std::string> SweepLeftovers(const fs::path& dir,
                                        const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return removed;
  }
  const Owner& self = SelfOwner();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::string name = it->path().filename().string();
    auto prefix = std::find_if(prefixes.begin(), prefixes.end(),
                               [&](std::string_view p) { return name.starts_with(p); });
    if (prefix == prefixes.end()) {
      continue;
    }
    auto owner = ParseOwnerMark(std::string_view(name).substr(prefix->size()));
    const bool judged = owner && owner->Space == self.Space;
    if (judged ? (*owner == self || OwnerRunning(*owner)) : !stale(it->path())) {
      continue;
    }
    if (!ownedByUser(it->path())) {
      continue;
    }
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // a link is removed itself, never what it points to
    if (!rm) {
      removed.push_back(std::move(name));
    }
  }
  return removed;
}

}  // namespace brellox
