// The Codex app-server's output: the client's line handling, then every notification it queued
// through one turn's translation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codex/client.h"
#include "codex/turn.h"
#include "nm/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  auto sink = std::make_shared<nm::StringSink>();
  codex::Client client(sink, 64);
  nm::StringSource out(std::string(reinterpret_cast<const char*>(data), size));
  client.Run(out);

  size_t events = 0;
  codex::turnRun turn([&](const events::Event&) { events++; }, agent::Hooks{}.Safe(), "thr_1",
                      "turn_1");
  while (auto n = client.Notes.TryPop()) {
    if (turn.note(n->Method, n->Params)) {
      break;
    }
  }
  (void)turn.text();
  if (turn.completed()) {
    (void)turn.failure();
  }
  return 0;
}
