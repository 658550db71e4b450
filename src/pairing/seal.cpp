#include "pairing/seal.h"

#include <openssl/evp.h>

#include <memory>

#include "base/random.h"

namespace brellox::pairing {
namespace {

constexpr std::string_view kMagic = "BXP";
constexpr uint8_t kVersion = 2;
constexpr uint8_t kUnboundVersion = 1;
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

std::unexpected<Error> cipherFailed() {
  return Fail("pairing: cipher failed");
}

std::string associated(std::string_view profile) {
  std::string ad(kEntropy);
  ad += profile;
  return ad;
}

}  // namespace

Result<std::string> Seal(std::string_view key, KeyKind kind, std::string_view profile,
                         std::string_view plain) {
  if (key.size() != kKeySize) {
    return Fail("pairing: key is not 32 bytes");
  }
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) {
    return std::unexpected(nonce.error());
  }
  std::string ad = associated(profile);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(*nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(ad), static_cast<int>(ad.size())) != 1) {
    return cipherFailed();
  }
  std::string out(kMagic);
  out += static_cast<char>(kVersion);
  out += static_cast<char>(kind);
  out += *nonce;
  size_t body = out.size();
  out.resize(body + plain.size() + kTagSize);
  if (EVP_EncryptUpdate(ctx.get(), bytes(out) + body, &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1) {
    return cipherFailed();
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + body + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes(out) + body + plain.size()) != 1) {
    return cipherFailed();
  }
  return out;
}

Result<KeyKind> SealedKind(std::string_view sealed) {
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize || !sealed.starts_with(kMagic)) {
    return Fail("pairing: not a sealed pairing file");
  }
  if (static_cast<uint8_t>(sealed[3]) == kUnboundVersion) {
    return Fail("pairing: the pairing file is of an older form; pair the profile again");
  }
  if (static_cast<uint8_t>(sealed[3]) != kVersion) {
    return Failf("pairing: unknown pairing file version {}", static_cast<uint8_t>(sealed[3]));
  }
  auto kind = static_cast<KeyKind>(sealed[4]);
  if (kind != KeyKind::SecretService && kind != KeyKind::KeyFile) {
    return Failf("pairing: unknown key kind {}", static_cast<uint8_t>(sealed[4]));
  }
  return kind;
}

Result<std::string> Unseal(std::string_view key, std::string_view profile,
                           std::string_view sealed) {
  BRELLOX_TRY(SealedKind(sealed));
  if (key.size() != kKeySize) {
    return Fail("pairing: key is not 32 bytes");
  }
  std::string_view nonce = sealed.substr(kHeaderSize, kNonceSize);
  std::string_view body = sealed.substr(kHeaderSize + kNonceSize);
  std::string_view cipher = body.substr(0, body.size() - kTagSize);
  std::string tag(body.substr(cipher.size()));
  std::string ad = associated(profile);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(ad), static_cast<int>(ad.size())) != 1) {
    return cipherFailed();
  }
  std::string out(cipher.size(), '\0');
  if (EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return cipherFailed();
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
    return Fail("pairing: the pairing file does not open with this user's key for this profile");
  }
  return out;
}

}  // namespace brellox::pairing
