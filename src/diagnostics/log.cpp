#include "diagnostics/log.h"

#include <array>

#include <re2/re2.h>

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

bool containsFold(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) {
    return false;
  }
  for (size_t i = 0; i + lowerWord.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < lowerWord.size() &&
           (static_cast<unsigned char>(text[i + k]) | 0x20) == static_cast<unsigned char>(lowerWord[k])) {
      k++;
    }
    if (k == lowerWord.size()) {
      return true;
    }
  }
  return false;
}

// Whether any rule could match: each needs a word or character of its own ("eyJ", "bearer",
// "sk-", a key word, "@", a run of 40 opaque characters, "http"), and a rule that does not
// match leaves the text as it was for the next. Most lines have none of them, and then the
// rules are never compiled at all, which keeps them off the start-up path.
bool mayMatch(std::string_view t) {
  if (t.find("eyJ") != std::string_view::npos || t.find("sk-") != std::string_view::npos ||
      t.find('@') != std::string_view::npos || t.find("http") != std::string_view::npos) {
    return true;
  }
  for (std::string_view w : {"bearer", "key", "token", "secret", "password", "authorization"}) {
    if (containsFold(t, w)) {
      return true;
    }
  }
  size_t run = 0;
  for (char c : t) {
    run = opaque(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 40) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Redact(std::string_view text, std::string_view home) {
  std::string out(text);
  // The home folder goes first: a rule matching across its end (a long user name read as an
  // opaque word) would otherwise leave part of it in the line. A path inside it is no secret.
  if (home.size() > 1) {
    out = ReplaceAll(out, home, "~");
  }
  if (mayMatch(out)) {
    for (const auto& r : rules()) {
      RE2::GlobalReplace(&out, *r.re, r.rewrite);
    }
  }
  if (out.size() > kMaxMessage) {
    out.resize(kMaxMessage);
    out += "\xE2\x80\xA6";
  }
  return out;
}

std::string Redact(std::string_view text) {
  return Redact(text, paths::Home().string());
}

Log::Log(fs::path file, Options opts)
    : file_(std::move(file)),
      now_(opts.Now ? std::move(opts.Now) : std::function<Time()>(Time::Now)),
      home_(std::move(opts.Home)) {
  if (!file_.empty()) {
    out_ = std::make_unique<appender>(file_);
  }
}

Log::~Log() = default;

std::string Log::line(std::string_view message) const {
  std::string flat = ReplaceAll(message, "\n", " ");
  std::string redacted = home_ ? Redact(flat, *home_) : Redact(flat);
  return now_().UTC().RFC3339() + " " + redacted;
}

void Log::Print(std::string_view message) noexcept {
  try {
    std::string l = line(message);
    std::lock_guard lk(mu_);
    lines_.push_back(l);
    while (lines_.size() > kMaxLines) {
      lines_.pop_front();
    }
    // Under the lock, so the file holds whole lines in the order of the memory list.
    if (out_) {
      out_->Append(l);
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
