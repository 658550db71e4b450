// The built program, end to end, beside the limit each figure is held against: the start-up
// rows against a minimal C host and /bin/true, the 64 MiB requests against the same bytes
// through cat. Peak memory is the child's own, in MiB. BRELLOX_BEFORE_PROGRAM in the
// environment adds the same rows for another build, for side-by-side figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

const std::string kOrigin = BRELLOX_ORIGIN;

std::string frame(const std::string& payload) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
  return f + payload;
}

// A fresh home for the companion, so its log and state stay out of the user's.
const std::vector<std::string>& env() {
  static const std::vector<std::string> e = [] {
    char tmpl[] = "/tmp/brellox-wire-bench-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    return std::vector<std::string>{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "TMPDIR=" + home};
  }();
  return e;
}

struct Outcome {
  double seconds = 0;  // start to the first reply byte count wanted (or to exit)
  double peakMiB = 0;
  bool ok = false;
};

// Starts program, writes input, reads until want bytes have come (0: until it ends), then closes
// its input and waits for it.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::string& input, size_t want) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env()) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) {
        break;
      }
      at += static_cast<size_t>(n);
    }
    if (want == 0) {
      ::close(in[1]);
      in[1] = -1;
    }
  });
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  while (want == 0 || got < want) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  auto t1 = std::chrono::steady_clock::now();
  // The child's own high-water mark, read while it still runs: the rusage of a child started by
  // posix_spawn also carries the parent's, which holds the 64 MiB requests.
  double hwm = -1;
  if (want > 0) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);) {
      if (line.starts_with("VmHWM:")) {
        hwm = std::stod(line.substr(6)) / 1024.0;
      }
    }
  }
  writer.join();
  if (in[1] >= 0) {
    ::close(in[1]);
  }
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Outcome o;
  o.seconds = std::chrono::duration<double>(t1 - t0).count();
  o.peakMiB = hwm >= 0 ? hwm : static_cast<double>(ru.ru_maxrss) / 1024.0;
  o.ok = want == 0 ? got > 0 || WIFEXITED(status) : got >= want;
  return o;
}

std::string subject(int which) {
  if (which == 1) {
    const char* b = std::getenv("BRELLOX_BEFORE_PROGRAM");
    return b == nullptr ? "" : b;
  }
  return BRELLOX_PROGRAM;
}

void measure(benchmark::State& state, const std::string& program,
             const std::vector<std::string>& args, const std::string& input, size_t want) {
  if (program.empty()) {
    state.SkipWithError("BRELLOX_BEFORE_PROGRAM not set");
    return;
  }
  double peak = 0;
  double best = 1e9;
  for (auto _ : state) {
    Outcome o = run(program, args, input, want);
    if (!o.ok) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(o.seconds);
    peak = std::max(peak, o.peakMiB);
    best = std::min(best, o.seconds);
  }
  state.counters["peak_MiB"] = peak;
  // The mean follows the machine's load; the fastest run is the program's own cost.
  state.counters["min_ms"] = best * 1e3;
}

// The program and its limit run in turns, so that both see the same load; "ratio" is the
// program's fastest run over the limit's, the figure the start-up targets are stated in.
void measureAgainst(benchmark::State& state, const std::string& program,
                    const std::vector<std::string>& args, const std::string& limit,
                    const std::vector<std::string>& limitArgs, const std::string& input,
                    size_t want) {
  if (program.empty()) {
    state.SkipWithError("BRELLOX_BEFORE_PROGRAM not set");
    return;
  }
  double best = 1e9;
  double bestLimit = 1e9;
  for (auto _ : state) {
    Outcome l = run(limit, limitArgs, input, want);
    Outcome o = run(program, args, input, want);
    if (!o.ok || !l.ok) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(o.seconds);
    best = std::min(best, o.seconds);
    bestLimit = std::min(bestLimit, l.seconds);
  }
  state.counters["min_ms"] = best * 1e3;
  state.counters["limit_min_ms"] = bestLimit * 1e3;
  state.counters["ratio"] = best / bestLimit;
}

const std::string kHello = frame(
    R"({"v":2,"id":"h","type":"hello","protocol":2,"extensionVersion":"0.2.0","profileId":"profile_0123456789ab"})");

// Arg 0: this build, 1: BRELLOX_BEFORE_PROGRAM. Timed from exec to the answer's first frame.
void BM_HelloAnswer(benchmark::State& state) {
  measure(state, subject(static_cast<int>(state.range(0))), {kOrigin}, kHello, 5);
}
BENCHMARK(BM_HelloAnswer)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HelloAnswerMinimalCHost(benchmark::State& state) {
  measure(state, BRELLOX_C_HOST, {}, kHello, 5);
}
BENCHMARK(BM_HelloAnswerMinimalCHost)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Version(benchmark::State& state) {
  measure(state, subject(static_cast<int>(state.range(0))), {"version"}, "", 0);
}
BENCHMARK(BM_Version)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VersionBinTrue(benchmark::State& state) {
  measure(state, "/bin/true", {}, "", 0);
}
BENCHMARK(BM_VersionBinTrue)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0/1 as above. Targets: hello within 4x the C host, version within 2x /bin/true.
void BM_HelloAnswerVsMinimalCHost(benchmark::State& state) {
  measureAgainst(state, subject(static_cast<int>(state.range(0))), {kOrigin}, BRELLOX_C_HOST, {},
                 kHello, 5);
}
BENCHMARK(BM_HelloAnswerVsMinimalCHost)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VersionVsBinTrue(benchmark::State& state) {
  measureAgainst(state, subject(static_cast<int>(state.range(0))), {"version"}, "/bin/true", {}, "",
                 0);
}
BENCHMARK(BM_VersionVsBinTrue)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 64 MiB request whose bulk is one string member.
std::string bigRequest(const std::string& head) {
  const size_t total = 67108864;
  std::string p = head + R"(,"pad":")";
  p += std::string(total - p.size() - 2, 'x');
  p += "\"}";
  return frame(p);
}

// Arg 0/1 as above; the request is "status" before authentication (answered "unpaired").
void BM_BigStatus(benchmark::State& state) {
  static const std::string req = bigRequest(R"({"v":2,"id":"s","type":"status")");
  measure(state, subject(static_cast<int>(state.range(0))), {kOrigin}, req, 5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_BigStatus)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BigHello(benchmark::State& state) {
  static const std::string req = bigRequest(
      R"({"v":2,"id":"h","type":"hello","protocol":2,"profileId":"profile_0123456789ab")");
  measure(state, subject(static_cast<int>(state.range(0))), {kOrigin}, req, 5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_BigHello)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The limit for both: the same bytes through a pipe copy and back.
void BM_BigPipeCopy(benchmark::State& state) {
  static const std::string req = bigRequest(R"({"v":2,"id":"s","type":"status")");
  measure(state, "/bin/cat", {}, req, req.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_BigPipeCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
