#include "codex/model_catalog.h"

#include "base/json.h"

namespace brellox::codex {
namespace {

// Numbers that are not integers are kept as their text in a binary value of this subtype: the
// parser never makes binary values from JSON text, so nothing else can be mistaken for one.
constexpr std::uint8_t kNumberText = 0x4e;

// Builds the document like the library's own builder, except that a number that is not a
// 64-bit integer keeps the text it was written with (1.0 stays 1.0, a 25-digit integer stays
// whole). Integers come back from the library exactly as they were.
class exactBuilder final : public nlohmann::json_sax<ordered_json> {
 public:
  ordered_json root;
  std::string err;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t, const string_t& text) override {
    return add(
        ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText));
  }
  bool string(string_t& v) override { return add(v); }
  bool binary(binary_t& v) override { return add(ordered_json::binary(v)); }
  bool start_object(std::size_t) override {
    stack_.push_back(add(ordered_json::object()));
    return true;
  }
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(add(ordered_json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    err = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = err.find("] "); err.starts_with("[json.exception") && p != std::string::npos) {
      err = err.substr(p + 2);
    }
    return false;
  }

 private:
  // Places v in the value being built; pointers into a container stay valid because a
  // container only grows after its newest element has been finished.
  template <class V>
  ordered_json* add(V&& v) {
    if (stack_.empty()) {
      root = ordered_json(std::forward<V>(v));
      return &root;
    }
    ordered_json* top = stack_.back();
    if (top->is_array()) {
      top->emplace_back(std::forward<V>(v));
      return &top->back();
    }
    *member_ = ordered_json(std::forward<V>(v));
    return member_;
  }
  std::vector<ordered_json*> stack_;
  ordered_json* member_ = nullptr;
};

std::string scalar(const ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Compact JSON without HTML escaping, numbers kept as their text.
void writeExact(const ordered_json& v, std::string& out) {
  switch (v.type()) {
    case ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          out += ',';
        }
        first = false;
        out += scalar(it.key());
        out += ':';
        writeExact(it.value(), out);
      }
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) {
          out += ',';
        }
        writeExact(v[i], out);
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::binary:
      if (v.get_binary().has_subtype() && v.get_binary().subtype() == kNumberText) {
        out.append(v.get_binary().begin(), v.get_binary().end());
        return;
      }
      out += scalar(v);
      return;
    default:
      out += scalar(v);
  }
}

}  // namespace

Result<std::string> PatchCatalog(std::string_view catalog) {
  exactBuilder b;
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(catalog, &b, ordered_json::input_format_t::json,
                                 /*strict=*/false);  // the first value; what follows is ignored
  } catch (const std::exception& e) {
    b.err = e.what();
  }
  if (!ok) {
    return Failf("model catalog: {}", b.err);
  }
  if (!b.root.is_object()) {
    return Fail("model catalog: not a JSON object");
  }
  auto models = b.root.find("models");
  if (models == b.root.end() || !models->is_array() || models->empty()) {
    return Fail("model catalog has no models");
  }
  for (auto& m : *models) {
    if (!m.is_object()) {
      return Fail("model catalog entry is not an object");
    }
  }
  for (auto& m : *models) {
    m["apply_patch_tool_type"] = nullptr;
    m["multi_agent_version"] = nullptr;
    m["experimental_supported_tools"] = ordered_json::array();
    m["include_skills_usage_instructions"] = false;
    m["include_plugin_usage_instructions"] = false;
    m["include_apps_usage_instructions"] = false;
    // While a model searches its tools, codex defers the MCP tools and names them nowhere in
    // the model's request; off, each of the service's tools is declared to the model.
    m["supports_search_tool"] = false;
  }
  std::string out;
  out.reserve(catalog.size() + 256 * models->size());
  writeExact(b.root, out);
  out += '\n';
  return out;
}

Result<std::string> CatalogFrom(const Token& token, const execx::Func& exec,
                                const std::string& program, const std::vector<std::string>& env) {
  execx::Input in{
      .Name = program, .Args = {"debug", "models"}, .Env = env, .Timeout = kDebugModelsLimit};
  auto out = exec ? exec(token, in) : execx::Run(token, in);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (out->ExitCode != 0) {
    return Failf("codex debug models exited {}", out->ExitCode);
  }
  return PatchCatalog(out->Stdout);
}

}  // namespace brellox::codex
