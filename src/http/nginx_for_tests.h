#pragma once
// Debian's nginx for the client's tests and benchmark: started as a non-daemon on loopback
// ports with a configuration of its own in a temporary folder, and killed with the fixture.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "proc/child.h"

namespace brellox::http::testing {

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl program.
struct Cert {
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
};
[[nodiscard]] Result<Cert> MakeCert(const std::filesystem::path& dir);

// A port that was free on 127.0.0.1 a moment ago.
uint16_t FreePort();

struct NginxOptions {
  std::filesystem::path Root;  // served at "/"
  Cert TLS;                    // a second listener with this certificate when set
  uint16_t UpstreamPort = 0;   // "/up/" is passed there, unbuffered, when set
  // More directives for both servers; "@PORT@" and "@TLS@" become the two ports.
  std::string Extra;
};

class Nginx {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Nginx>> Start(const std::filesystem::path& dir,
                                                            const NginxOptions& opts);
  ~Nginx();

  uint16_t Port = 0;
  uint16_t TLSPort = 0;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port); }
  std::string TLSURL() const { return "https://127.0.0.1:" + std::to_string(TLSPort); }

 private:
  Nginx() = default;
  std::shared_ptr<proc::Child> child_;
  std::thread errCopier_;
  int deadFd_ = -1;  // signalled by the copier when nginx's standard error ends
  std::mutex mu_;
  std::string errText_;
};

}  // namespace brellox::http::testing
