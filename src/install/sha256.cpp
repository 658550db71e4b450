#include "install/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/random.h"

namespace brellox::install {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Without a context or SHA-256 nothing downloaded could ever be proven.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::Write(std::string_view data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}

std::string Sha256::HexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, sum, &n);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum), n));
}

}  // namespace brellox::install
