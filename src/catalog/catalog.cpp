#include "catalog/catalog.h"

#include <mutex>
#include <stdexcept>

#include "base/json.h"

namespace brellox::catalog {

extern const char kDocument[];

namespace {

// Reads the members the model defines; a member of the wrong type fails the parse.
class reader {
 public:
  explicit reader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  template <class T>
  void get(const char* key, T& out) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      return;
    }
    try {
      out = it->get<T>();
    } catch (const json::exception&) {
      fail(key);
    }
  }

  void get(const char* key, std::optional<std::string>& out) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      out.reset();
      return;
    }
    if (!it->is_string()) {
      fail(key);
      return;
    }
    out = it->get<std::string>();
  }

  void fail(const char* key) {
    if (err_.empty()) {
      err_ = "member " + path_ + key + " has the wrong type";
    }
  }

  std::string err_;

 private:
  const json& obj_;
  std::string path_;
};

}  // namespace

std::string_view Document() {
  return kDocument;
}

Result<Catalog> Parse(std::string_view document) {
  auto doc = ParseJSON(document);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->is_object()) {
    return Fail("the document is not an object");
  }
  Catalog c;
  reader top(*doc, "");
  top.get("version", c.version);
  top.get("protocol", c.protocol);
  top.get("minExtensionVersion", c.minExtensionVersion);
  top.get("minCompanionVersion", c.minCompanionVersion);
  top.get("states", c.states);
  if (auto it = doc->find("providers"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail("member providers has the wrong type");
    }
    for (const auto& p : *it) {
      if (!p.is_object()) {
        return Fail("a provider is not an object");
      }
      Provider pr;
      reader r(p, "providers.");
      r.get("id", pr.id);
      r.get("kind", pr.kind);
      r.get("label", pr.label);
      r.get("description", pr.description);
      r.get("billing", pr.billing);
      r.get("cli", pr.cli);
      r.get("cliName", pr.cliName);
      r.get("account", pr.account);
      r.get("capabilities", pr.capabilities);
      r.get("os", pr.os);
      r.get("brew", pr.brew);
      r.get("winget", pr.winget);
      r.get("manual", pr.manual);
      if (auto v = p.find("versions"); v != p.end() && v->is_object()) {
        reader vr(*v, "providers.versions.");
        vr.get("min", pr.versions.min);
        vr.get("pinned", pr.versions.pinned);
        if (!vr.err_.empty()) {
          return Fail(vr.err_);
        }
      }
      if (!r.err_.empty()) {
        return Fail(r.err_);
      }
      c.providers.push_back(std::move(pr));
    }
  }
  if (auto it = doc->find("errors"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("member errors has the wrong type");
    }
    for (const auto& [code, info] : it->items()) {
      if (!info.is_object()) {
        return Fail("error " + code + " is not an object");
      }
      ErrorInfo ei;
      reader r(info, "errors." + code + ".");
      r.get("retryable", ei.retryable);
      r.get("message", ei.message);
      if (!r.err_.empty()) {
        return Fail(r.err_);
      }
      c.errors[code] = std::move(ei);
    }
  }
  if (!top.err_.empty()) {
    return Fail(top.err_);
  }
  return c;
}

const Catalog& Get() {
  static const Result<Catalog> parsed = Parse(Document());
  if (!parsed) {
    throw std::logic_error("catalog.json is invalid: " + parsed.error().Text());
  }
  return *parsed;
}

std::optional<Provider> Catalog::CLI(std::string_view name) const {
  for (const auto& p : providers) {
    if (p.kind == "local_cli" && p.cli == name) {
      return p;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Catalog::CLIs() const {
  std::vector<std::string> out;
  for (const auto& p : providers) {
    if (p.kind == "local_cli" && !p.cli.empty()) {
      out.push_back(p.cli);
    }
  }
  return out;
}

std::optional<ErrorInfo> Catalog::Error(std::string_view code) const {
  auto it = errors.find(std::string(code));
  if (it == errors.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace brellox::catalog
