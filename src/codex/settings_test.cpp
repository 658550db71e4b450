#include "codex/settings.h"

#include <algorithm>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/text.h"

#ifndef _WIN32
#include <filesystem>

#include "base/timer.h"
#include "codex/model_catalog.h"
#include "proc/child.h"
#include "proc/lines.h"
#include "testing/temp_dir.h"
#endif

namespace brellox::codex {
namespace {

using namespace std::chrono_literals;

// A TOML basic string read by the rules of TOML 1.0, strictly: nothing when lit is not one.
std::optional<std::string> readBasicString(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') {
    return std::nullopt;
  }
  lit = lit.substr(1, lit.size() - 2);
  std::string out;
  for (size_t i = 0; i < lit.size(); ++i) {
    auto c = static_cast<unsigned char>(lit[i]);
    if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) {
      return std::nullopt;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == lit.size()) {
      return std::nullopt;
    }
    static const std::map<char, char> simple = {{'b', '\b'}, {'t', '\t'}, {'n', '\n'}, {'f', '\f'},
                                                {'r', '\r'}, {'"', '"'},  {'\\', '\\'}};
    if (auto s = simple.find(lit[i]); s != simple.end()) {
      out += s->second;
      continue;
    }
    size_t digits = lit[i] == 'u' ? 4 : lit[i] == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= lit.size()) {
      return std::nullopt;
    }
    std::string hex(lit.substr(i + 1, digits));
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    AppendRune(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    i += digits;
  }
  return out;
}

// The "-c" arguments read back as one JSON object, each dotted key a path of tables; only the
// kinds of value the lockdown uses (booleans and basic strings) are understood.
json readFlags(const std::vector<std::string>& flags) {
  json out = json::object();
  if (flags.size() % 2 != 0) {
    ADD_FAILURE() << "odd argument count " << flags.size();
    return out;
  }
  for (size_t i = 0; i < flags.size(); i += 2) {
    EXPECT_EQ(flags[i], "-c");
    const std::string& arg = flags[i + 1];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "no value: " << arg;
      continue;
    }
    std::string pointer = "/" + arg.substr(0, eq);
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    const std::string lit = arg.substr(eq + 1);
    json value;
    if (lit == "true" || lit == "false") {
      value = lit == "true";
    } else if (auto s = readBasicString(lit)) {
      value = *s;
    } else {
      ADD_FAILURE() << "not a TOML boolean or basic string: " << arg;
      continue;
    }
    json::json_pointer at(pointer);
    EXPECT_FALSE(out.contains(at)) << "given twice: " << arg;
    out[at] = value;
  }
  return out;
}

// The overrides and the thread's configuration are one lockdown: what the command line says,
// read as TOML, is the thread's configuration without its servers. No MCP server is ever named
// on the command line; the catalog path is the one thing added there.
TEST(CodexSettings, FlagsSayWhatTheThreadConfigSays) {
  json fromFlags = readFlags(Flags(""));
  EXPECT_EQ(fromFlags, ThreadConfig(""));

  const std::string path = "C:\\Users\\Zoë \"q\"\tx\x01\\model-catalog.json";
  auto withCatalog = Flags(path);
  EXPECT_EQ(withCatalog.end()[-1].rfind("model_catalog_json=", 0), 0u);
  json read = readFlags(withCatalog);
  EXPECT_EQ(read["model_catalog_json"], path);
  read.erase("model_catalog_json");
  EXPECT_EQ(read, fromFlags);
}

// Everything the lockdown names is switched off; the few strings choose the closed setting.
TEST(CodexSettings, LockdownSwitchesEverythingOff) {
  const std::map<std::string, json> chosen = {{"/approval_policy", "never"},
                                              {"/sandbox_mode", "read-only"},
                                              {"/web_search", "disabled"},
                                              {"/shell_environment_policy/inherit", "none"},
                                              {"/history/persistence", "none"}};
  const json cfg = ThreadConfig("");
  std::map<std::string, json> strings;
  const json leaves = cfg.flatten();
  for (const auto& [pointer, value] : leaves.items()) {
    if (value.is_string()) {
      strings[pointer] = value;
    } else {
      EXPECT_EQ(value, false) << pointer;
    }
  }
  EXPECT_EQ(strings, chosen);
  for (auto name : kOffFeatures) {
    EXPECT_EQ(cfg["features"].value(std::string(name), true), false) << name;
  }
}

TEST(CodexSettings, TomlString) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {R"(C:\Users\a b\x)", R"("C:\\Users\\a b\\x")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\bb\tc\nd\fe\rf", R"("a\bb\tc\nd\fe\rf")"},
      // The other control characters have no short form.
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001B\u001F\u007F")"},
      {"it's é 東京 ~", "\"it's é 東京 ~\""},  // nothing else is changed
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tomlString(c.in), c.want) << c.in;
  }

  // Every ASCII character, alone and all together, reads back as itself.
  std::string all;
  for (int c = 0; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(readBasicString(tomlString(one)), one) << c;
    all += one;
  }
  all += "Zoë 東京 \xF0\x9F\x99\x82";
  EXPECT_EQ(readBasicString(tomlString(all)), all);
}

TEST(CodexSettings, ThreadConfigServers) {
  EXPECT_FALSE(ThreadConfig("").contains("mcp_servers"));
  auto withURL = ThreadConfig("https://mcp.example/mcp");
  EXPECT_EQ(
      MarshalWire(withURL["mcp_servers"]),
      R"({"brellox":{"default_tools_approval_mode":"approve","url":"https://mcp.example/mcp"}})");
  withURL.erase("mcp_servers");
  EXPECT_EQ(withURL, ThreadConfig(""));

  // The credential header rides along; servers of the CLI's own configuration are switched off.
  auto full =
      ThreadConfig("http://127.0.0.1:5/s/mcp", {{"Brellox-Relay-Key", "k1"}}, {"other", "x.y"});
  EXPECT_EQ(
      MarshalWire(full["mcp_servers"]),
      R"({"brellox":{"default_tools_approval_mode":"approve","http_headers":{"Brellox-Relay-Key":"k1"},"url":"http://127.0.0.1:5/s/mcp"},"other":{"enabled":false},"x.y":{"enabled":false}})");
  EXPECT_EQ(MarshalWire(ThreadConfig("", {}, {"other"})["mcp_servers"]),
            R"({"other":{"enabled":false}})");
}

#ifndef _WIN32
namespace fs = std::filesystem;

// The real pinned codex reads the command line with its own TOML reader: the layer it reports
// for the session's flags is the thread's configuration plus the catalog path, byte for byte
// even through a folder name full of characters TOML must escape. It takes both forms without
// a warning about a setting it does not know, and starts a thread with the full configuration.
TEST(CodexSettings, RealCodexReadsTheFlagsAsTheThreadConfig) {
  const fs::path bin = fs::path(BRELLOX_TEST_CLIS) /
                       "node_modules/@openai/codex-linux-x64/vendor/"
                       "x86_64-unknown-linux-musl/bin/codex";
  ASSERT_TRUE(fs::exists(bin)) << "run scripts/install-test-clis";
  brellox::testing::TempDir tmp;
  brellox::testing::WriteFile(tmp / "codex-home" / "config.toml",
                              "[mcp_servers.other]\nurl = \"http://127.0.0.1:9/other\"\n");
  std::vector<std::string> env{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                               "CODEX_HOME=" + (tmp / "codex-home").string()};
  auto catalog = CatalogFrom(Token().WithTimeout(60s).first, execx::Run, bin.string(), env);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  const std::string catalogPath =
      brellox::testing::WriteFile(
          tmp / std::string("we\"ird\\ \t\x01\x1b\x7f é\n") / "model-catalog.json", *catalog)
          .string();

  std::vector<std::string> args{"app-server"};
  for (auto& f : Flags(catalogPath)) {
    args.push_back(f);
  }
  auto started = proc::Start(bin.string(), args, env, tmp.path().string());
  ASSERT_TRUE(started) << started.error().Text();
  std::shared_ptr<proc::Child> c = *started;
  // A codex that stops answering is ended, which ends the read below.
  Timer bound = AfterFunc(120s, [c] { c->Kill(); });

  const json thread =
      ThreadConfig("http://127.0.0.1:9/mcp", {{"Brellox-Relay-Key", "k1"}}, {"other"});
  std::string requests;
  for (const json& m : {
           json{
               {"id", 1},
               {"method", "initialize"},
               {"params", {{"clientInfo", {{"name", "brellox-companion"}, {"version", "2.0.0"}}}}}},
           json{{"method", "initialized"}},
           json{{"id", 2},
                {"method", "config/read"},
                {"params", {{"cwd", tmp.path().string()}, {"includeLayers", true}}}},
           json{
               {"id", 3},
               {"method", "thread/start"},
               {"params", {{"cwd", tmp.path().string()}, {"ephemeral", true}, {"config", thread}}}},
       }) {
    requests += MarshalWire(m) + "\n";
  }
  EXPECT_TRUE(c->Stdin.Write(requests));

  std::map<int, json> answers;
  std::vector<json> warnings;
  auto read = proc::ReadLines(c->Stdout, [&](std::string_view line) {
    json m = json::parse(line, nullptr, false);
    if (m.is_discarded()) {
      return;
    }
    if (m.contains("id") && m["id"].is_number()) {
      answers[m["id"].get<int>()] = m;
      if (answers.contains(2) && answers.contains(3)) {
        (void)c->Stdin.Close();  // codex ends; what it still says is read to the end
      }
    } else if (m.value("method", "") == "configWarning") {
      warnings.push_back(m["params"]);
    }
  });
  EXPECT_TRUE(read);
  (void)c->Stdin.Close();
  (void)c->Wait();
  bound.Cancel();

  ASSERT_TRUE(answers.contains(2) && answers.contains(3)) << "codex ended early";
  json flagsLayer;
  for (const auto& layer : answers[2]["result"].value("layers", json::array())) {
    if (layer.value("name", json::object()).value("type", "") == "sessionFlags") {
      flagsLayer = layer["config"];
    }
  }
  json want = ThreadConfig("");
  want["model_catalog_json"] = catalogPath;
  EXPECT_EQ(flagsLayer, want);

  EXPECT_TRUE(answers[3].contains("result")) << answers[3];
  EXPECT_TRUE(answers[3]["result"]["thread"]["id"].is_string()) << answers[3];
  EXPECT_EQ(warnings, std::vector<json>{});
}
#endif

}  // namespace
}  // namespace brellox::codex
