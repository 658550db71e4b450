#pragma once
// A running SHA-256, so a download is hashed on its way to disk.

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brellox::install {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Write(std::string_view data);
  // 64 lowercase hex digits; nothing may be written afterwards.
  std::string HexSum();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace brellox::install
