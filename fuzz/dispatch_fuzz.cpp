// The request layer on an arbitrary byte stream: nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  // The writer outlives the server for as long as a late request task still holds it.
  struct Out {
    nm::StringSink sink;
    nm::Writer w{sink, 900};
  };
  auto out = std::make_shared<Out>();
  proto::Server srv;
  srv.W = std::shared_ptr<nm::Writer>(out, &out->w);
  if (size > 0 && data[0] % 2 == 0) {
    srv.AssumeProfileForTesting("fuzz_profile_0001");
  }
  srv.Handle("echo", [](const Token&, proto::Call& c) -> Result<ordered_json> {
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
    std::string raw;
    BRELLOX_TRY(c.Decode([&](proto::Fields& f) {
      f.Str("s", s).Int("n", n).StrList("l", list).RawText("r", raw);
    }));
    c.Emit(json{{"kind", "text_delta"}, {"text", s}});
    return ordered_json{{"s", s}, {"n", n}};
  });
  nm::StringSource src(std::string(reinterpret_cast<const char*>(data), size));
  (void)srv.Serve(Token(), src);
  return 0;
}
