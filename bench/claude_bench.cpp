// Throughput of the Claude Code stream parser over about 100 MiB of output lines.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "claude/parser.h"

namespace brellox::claude {
namespace {

// A turn shaped like the CLI's own output: start-up record, streamed text deltas, a tool call
// and its result, whole messages, a rate-limit note and the result line.
const char*
    kBuiltIn
        [] =
            {
                R"({"type":"system","subtype":"init","cwd":"/tmp/brellox-turn-1/work","session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","tools":["mcp__brellox__search","mcp__brellox__fetch"],"mcp_servers":[{"name":"brellox","status":"connected"}],"model":"claude-sonnet-4-5","permissionMode":"default","slash_commands":[],"apiKeySource":"none","output_style":"default","agents":[],"skills":[],"plugins":[],"uuid":"0c5e7f1a-3b2d-4e6f-8a9b-1c2d3e4f5a6b"})",
                R"({"type":"stream_event","event":{"type":"message_start","message":{"model":"claude-sonnet-4-5","id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[],"stop_reason":null,"usage":{"input_tokens":1520,"output_tokens":1}}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"1d6f8a2b-4c3e-5f7a-9b0c-2d3e4f5a6b7c"})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"2e7a9b3c-5d4f-6a8b-0c1d-3e4f5a6b7c8d"})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me look that up for you"}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"3f8b0c4d-6e5a-7b9c-1d2e-4f5a6b7c8d9e"})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" in the project's notes, one moment."}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"4a9c1d5e-7f6b-8c0d-2e3f-5a6b7c8d9e0f"})",
                R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[{"type":"text","text":"Let me look that up for you in the project's notes, one moment."}],"stop_reason":null,"usage":{"input_tokens":1520,"output_tokens":18}},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","uuid":"5b0d2e6f-8a7c-9d1e-3f4a-6b7c8d9e0f1a"})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"mcp__brellox__search","input":{}}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"6c1e3f7a-9b8d-0e2f-4a5b-7c8d9e0f1a2b"})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\": \"release notes\"}"}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","parent_tool_use_id":null,"uuid":"7d2f4a8b-0c9e-1f3a-5b6c-8d9e0f1a2b3c"})",
                R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"mcp__brellox__search","input":{"query":"release notes"}}],"stop_reason":null,"usage":{"input_tokens":1520,"output_tokens":41}},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","uuid":"8e3a5b9c-1d0f-2a4b-6c7d-9e0f1a2b3c4d"})",
                R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01A09q90qw90lq917835lq9","type":"tool_result","content":[{"type":"text","text":"Found 3 notes: 2.0 adds streaming; 1.9 fixes the relay; 1.8 adds images."}]}]},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","uuid":"9f4b6c0d-2e1a-3b5c-7d8e-0f1a2b3c4d5e"})",
                R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1767225600,"rateLimitType":"five_hour","utilization":0.42,"unifiedWindows":{"five_hour":{"status":"allowed","resetsAt":1767225600,"utilization":0.42},"seven_day":{"status":"allowed","resetsAt":1767830400,"utilization":0.17}}},"session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","uuid":"0a5c7d1e-3f2b-4c6d-8e9f-1a2b3c4d5e6f"})",
                R"({"type":"result","subtype":"success","is_error":false,"duration_ms":4120,"duration_api_ms":3870,"num_turns":2,"result":"Three notes mention it: 2.0 adds streaming.","session_id":"4f1c2a9e-0b7d-4c3e-9a51-2d8f6e3b7c10","total_cost_usd":0.0123,"usage":{"input_tokens":3041,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":57},"permission_denials":[],"terminal_reason":"completed","uuid":"1b6d8e2f-4a3c-5d7e-9f0a-2b3c4d5e6f7a"})",
};

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) {
    lines.push_back(l);
  }
  return lines;
}

// A tool-call turn of the real claude, recorded by the test suite; the built-in turn has more
// text deltas, the bulk of a long answer's stream, and weighs them as such an answer would.
std::vector<std::string> transcript(int which, std::string& source) {
  if (which == 0) {
    source = "recorded tool-call turn";
    return readLines(BRELLOX_CLAUDE_TESTDATA "/tool_turn.jsonl");
  }
  source = "built-in long answer";
  std::vector<std::string> out;
  for (const char* l : kBuiltIn) {
    int copies = std::string_view(l).find("\"text_delta\"") != std::string_view::npos ? 20 : 1;
    for (int i = 0; i < copies; i++) {
      out.push_back(l);
    }
  }
  return out;
}

void BM_ParserStream(benchmark::State& state) {
  std::string source;
  auto turn = transcript(static_cast<int>(state.range(0)), source);
  if (turn.empty()) {
    state.SkipWithError("no transcript");
    return;
  }
  constexpr size_t kTotal = 100u << 20;
  std::vector<std::string> stream;
  size_t bytes = 0;
  while (bytes < kTotal) {
    for (const auto& l : turn) {
      stream.push_back(l);
      bytes += l.size() + 1;
    }
  }
  size_t events = 0;
  for (auto _ : state) {
    Parser p([&](const events::Event&) { events++; }, [](const agent::RateLimit&) {});
    for (const auto& l : stream) {
      p.Line(l);
    }
    p.flush();
    benchmark::DoNotOptimize(p.done());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(stream.size());
  state.SetLabel(source);
}
BENCHMARK(BM_ParserStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellox::claude
