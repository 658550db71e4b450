#include "diagnostics/log.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/files.h"
#include "base/lock.h"
#include "base/text.h"
#include "diagnostics/append.h"
#include "paths/paths.h"

namespace brellox::diagnostics {
namespace {

struct rule {
  const char* pattern;
  const char* rewrite;
};

// In order: each rule works on the text the rules before it left.
constexpr std::array<rule, 7> kRules = {{
    {R"(eyJ[\w-]{5,}\.[\w-]{5,}\.[\w-]{3,})", "[token]"},
    {R"((?i)bearer\s+[\w.~+/=-]{8,})", "Bearer [token]"},
    {R"(sk-[A-Za-z0-9_-]{8,})", "[key]"},
    {R"((?i)(api[_-]?key|token|secret|password|authorization)(["']?\s*[:=]\s*["']?)[^\s"',}]{4,})",
     R"(\1\2[redacted])"},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]"},
    {R"([A-Za-z0-9_+/=-]{40,})", "[blob]"},
    {R"((https?://[^\s?"']+)\?[^\s"']*)", R"(\1?[query])"},
}};

struct compiled {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

// UTC lines need no zone: the clock without the local offset lookup.
Time systemNow() {
  return Time::FromSystem(std::chrono::system_clock::now());
}

// "2006-01-02T15:04:05Z" and the space after it.
constexpr size_t kStampRoom = 21;

// Every pattern is ASCII, so byte-wise matching finds what a character-wise match would, and
// bytes that are not valid UTF-8 still count as "not white space, not a quote".
const std::array<compiled, kRules.size()>& rules() {
  static const auto all = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    std::array<compiled, kRules.size()> out;
    for (size_t i = 0; i < kRules.size(); i++) {
      out[i] = {std::make_unique<RE2>(kRules[i].pattern, opts), kRules[i].rewrite};
    }
    return out;
  }();
  return all;
}

bool opaque(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '/' || c == '=' || c == '-';
}

bool startsFold(std::string_view t, size_t at, std::string_view lowerWord) {
  if (t.size() - at < lowerWord.size()) {
    return false;
  }
  for (size_t k = 0; k < lowerWord.size(); k++) {
    if ((static_cast<unsigned char>(t[at + k]) | 0x20) !=
        static_cast<unsigned char>(lowerWord[k])) {
      return false;
    }
  }
  return true;
}

// Whether any rule could match: each needs a word or character of its own ("eyJ", "bearer",
// "sk-", a key word, "@", a run of 40 opaque characters, "http"), and a rule that does not
// match leaves the text as it was for the next. Most lines have none of them, and then the
// rules are never compiled at all, which keeps them off the start-up path. One pass, since
// every line pays for it.
bool mayMatch(std::string_view t) {
  size_t run = 0;
  for (size_t i = 0; i < t.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    run = opaque(c) ? run + 1 : 0;
    if (run >= 40 || c == '@') {
      return true;
    }
    bool hit = false;
    switch (c | 0x20) {  // the key words ignore letter case; "eyJ", "sk-" and "http" do not
      case 'a':
        hit = startsFold(t, i, "authorization");
        break;
      case 'b':
        hit = startsFold(t, i, "bearer");
        break;
      case 'e':
        hit = t.substr(i, 3) == "eyJ";
        break;
      case 'h':
        hit = t.substr(i, 4) == "http";
        break;
      case 'k':
        hit = startsFold(t, i, "key");  // also in "api_key" and its other forms
        break;
      case 'p':
        hit = startsFold(t, i, "password");
        break;
      case 's':
        hit = t.substr(i, 3) == "sk-" || startsFold(t, i, "secret");
        break;
      case 't':
        hit = startsFold(t, i, "token");
        break;
      default:
        break;
    }
    if (hit) {
      return true;
    }
  }
  return false;
}

// Redacts s from offset from on, in place. Most lines match no rule and do not hold the home
// folder; they cost a scan and no allocation.
void redactTail(std::string& s, size_t from, std::string_view home) {
  // The home folder goes first: a rule matching across its end (a long user name read as an
  // opaque word) would otherwise leave part of it in the line. A path inside it is no secret.
  if (home.size() > 1 && s.find(home, from) != std::string::npos) {
    s.replace(from, std::string::npos, ReplaceAll(std::string_view(s).substr(from), home, "~"));
  }
  if (mayMatch(std::string_view(s).substr(from))) {
    std::string tail;
    std::string& t = from == 0 ? s : (tail = s.substr(from));
    for (const auto& r : rules()) {
      RE2::GlobalReplace(&t, *r.re, r.rewrite);
    }
    if (from != 0) {
      s.replace(from, std::string::npos, tail);
    }
  }
  if (s.size() - from > kMaxMessage) {
    s.resize(from + kMaxMessage);
    s += "\xE2\x80\xA6";
  }
}

// The time stamp of a line, formatted once per second and thread: lines come many to a second.
void appendStamp(std::string& s, Time t) {
  struct cache {
    int64_t sec = 0;
    size_t len = 0;
    char text[40];
  };
  thread_local cache c;
  const int64_t sec = t.Unix();
  if (c.len == 0 || c.sec != sec) {
    const std::string text = t.UTC().RFC3339();
    c.len = std::min(text.size(), sizeof c.text);
    std::copy_n(text.data(), c.len, c.text);
    c.sec = sec;
  }
  s.append(c.text, c.len);
}

// Lines appended between two looks at the path.
constexpr int kCheckLines = 64;

}  // namespace

std::string Redact(std::string_view text, std::string_view home) {
  std::string out(text);
  redactTail(out, 0, home);
  return out;
}

std::string Redact(std::string_view text) {
  return Redact(text, paths::Home().string());
}

// Why the path is not looked at for every line. Several companion processes append to one file,
// any of them may rotate it, and a person may remove it. The held file is compared with the path
// when the line's second differs from the last look's, after kCheckLines lines, and before a
// rotation; in between, a line is one append to the held file, and the size for the rotation
// threshold is the one seen at the last look plus our own appends. No line is lost by the wait:
// - the path was rotated or moved: the held file still has a name (".1"), and the lines written
//   to it meanwhile are there, as lines written just before the rename would be;
// - the held file has no name left (removed, or renamed over by a second rotation): the lines
//   since the last look, kept in unchecked_, are written again to the file at the path (those
//   from before the removal among them: which came first cannot be told, and none has a copy).
// Appends by other processes are counted at the next look, so a file outgrows the threshold by
// at most about a second of their lines. A status query per line cost three times the append
// itself: the path walk, and on file systems with fine-grained time stamps a query makes the
// next write update the inode's times.
appender::appender(fs::path file)
    : file_(std::move(file)), old_(fs::path(file_) += ".1"), lock_(fs::path(file_) += ".lock") {}

appender::~appender() {
  close();
}

void appender::close() noexcept {
  if (f_ != kNoFile) {
    closeFile(f_);
    f_ = kNoFile;
  }
}

void appender::open() noexcept {
  try {
    if (!MakePrivateDirs(file_.parent_path())) {
      return;
    }
  } catch (...) {
    return;
  }
  bool link = false;
  f_ = openAppend(file_, link);
  if (f_ == kNoFile && link && removeLink(file_)) {
    // Lines written through a link would land in whatever it points to.
    f_ = openAppend(file_, link);
    replacedLink_ = f_ != kNoFile;
  }
  fileInfo at;
  if (f_ == kNoFile || !infoOf(f_, at)) {
    close();
    return;
  }
  dev_ = at.dev;
  ino_ = at.ino;
  size_ = at.size;
  cut_ = false;
}

void appender::follow() noexcept {
  sinceCheck_ = 0;
  fileInfo at;
  if (f_ != kNoFile && infoOf(file_, at) && held(at)) {
    size_ = at.size;
    unchecked_.clear();
    return;
  }
  fileInfo mine;
  const bool lost = f_ != kNoFile && infoOf(f_, mine) && mine.links == 0;
  close();
  open();
  if (lost && f_ != kNoFile && !unchecked_.empty()) {
    // Lines of several appends in one: each stays whole, and no other line comes between them.
    put(unchecked_);
  }
  unchecked_.clear();
}

void appender::rotate() noexcept {
  // Only while the path still names our file and it is still large: another process may have
  // rotated it since our last look, and renaming its fresh file over ".1" would drop the old one.
  // The lock makes the look and the rename one step for every process sharing the file; without
  // it (a folder where no lock file can be made) the file is left to grow rather than risk that.
  try {
    auto lock = LockFile(lock_);
    fileInfo at;
    if (lock && infoOf(file_, at) && held(at) && at.size > kRotateSize) {
      (void)renameFile(file_, old_);  // a failed rename only leaves the file larger
    }
  } catch (...) {
    // Not rotated this time.
  }
  follow();
}

// A full disk may take part of an append. The fragment is not finished by a second append:
// another process's line may come first, and the tail of ours would then sit in the middle of
// the file as a line of its own, or inside theirs. Instead the next line of ours starts with a
// newline, so that the fragment ends there and every line after it is whole; it is left out
// when the file no longer ends in the fragment (another process's line after it has ended it,
// or the file was replaced). The cut line itself stays whole in the memory list.
void appender::put(std::string_view data) noexcept {
  const int64_t n = appendOnce(f_, data);
  if (n <= 0) {
    return;  // the file is as it was; a fragment left before still needs its newline
  }
  size_ += static_cast<uint64_t>(n);
  cut_ = false;
  if (static_cast<size_t>(n) < data.size() && data[static_cast<size_t>(n) - 1] != '\n') {
    fileInfo at;
    cut_ = infoOf(f_, at);
    cutEnd_ = at.size;
  }
}

void appender::Append(std::string_view line, int64_t sec) noexcept {
  try {
    if (f_ == kNoFile || sec != checkedSec_ || sinceCheck_ >= kCheckLines) {
      checkedSec_ = sec;
      follow();
    }
    if (f_ != kNoFile && size_ > kRotateSize) {
      rotate();
    }
    if (f_ == kNoFile) {
      return;
    }
    const size_t at = unchecked_.size();
    unchecked_.append(line).push_back('\n');
    sinceCheck_++;
    std::string_view data = std::string_view(unchecked_).substr(at);
    if (cut_) {
      fileInfo now;
      cut_ = infoOf(f_, now) && now.size == cutEnd_;
    }
    if (cut_) {
      scratch_.assign(1, '\n').append(data);
      data = scratch_;
    }
    // One append per line, so lines of processes sharing the file never interleave.
    put(data);
  } catch (...) {
    // Only the file copy of the line is lost.
  }
}

Log::Log(fs::path file, Options opts)
    : file_(std::move(file)),
      now_(opts.Now ? std::move(opts.Now) : std::function<Time()>(systemNow)),
      home_(opts.Home ? std::move(*opts.Home) : paths::Home().string()) {
  if (!file_.empty()) {
    out_ = std::make_unique<appender>(file_);
  }
}

Log::~Log() = default;

void Log::Print(std::string_view message) noexcept {
  try {
    const Time t = now_();
    std::string l;
    l.reserve(kStampRoom + message.size() + 4);
    appendStamp(l, t);
    l.push_back(' ');
    const size_t from = l.size();
    l.append(message);
    std::replace(l.begin() + static_cast<std::ptrdiff_t>(from), l.end(), '\n', ' ');
    redactTail(l, from, home_);
    std::lock_guard lk(mu_);
    // Under the lock, so the file holds whole lines in the order of the memory list.
    if (out_) {
      out_->Append(l, t.Unix());
    }
    lines_.push_back(std::move(l));
    if (out_ && out_->TakeReplacedLink()) {
      std::string n;
      appendStamp(n, t);
      n.push_back(' ');
      const size_t at = n.size();
      n.append("log: ").append(file_.string()).append(
          " was a link; replaced it with a regular file and did not write through it");
      redactTail(n, at, home_);
      out_->Append(n, t.Unix());
      lines_.push_back(std::move(n));
    }
    while (lines_.size() > kMaxLines) {
      lines_.pop_front();
    }
  } catch (...) {
    // Logging never stops the caller.
  }
}

std::vector<std::string> Log::Lines(int n) const {
  std::lock_guard lk(mu_);
  size_t from = 0;
  if (n > 0 && static_cast<size_t>(n) < lines_.size()) {
    from = lines_.size() - static_cast<size_t>(n);
  }
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

LogFunc Log::Func() {
  return [this](std::string_view message) { Print(message); };
}

std::shared_ptr<Log> New(fs::path path) {
  return std::make_shared<Log>(std::move(path));
}

}  // namespace brellox::diagnostics
