/*
 * Makes Ed25519 keys and signs messages and manifests with them through OpenSSL. Private keys
 * travel as PEM text and are parsed anew for each operation by readKey, so no key state is kept
 * between calls. SignManifest parses the manifest, signs its canonical form and writes the tree
 * back with the signature in Base64. OpenSSL objects are held by owning pointers, which free them
 * on the error returns too.
 */
#include "signing.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/random.h"
#include "update/canonical.h"

namespace brellox::signing {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Result<PKey> readKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return Fail("out of memory");
  }
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    return Fail("the private key file is not a PEM private key");
  }
  // PEM can hold other kinds of private key, such as RSA, which parse without error; they are
  // refused here, before the fixed 32 and 64 byte sizes below are relied on.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("the private key is not an Ed25519 key");
  }
  return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string pub(32, '\0');
  // len goes in as the room in the buffer and comes back as the number of bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != 32) {
    return Fail("cannot read the public key");
  }
  return pub;
}

}  // namespace

Result<KeyPair> GenerateKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) {
    return Fail("cannot make an Ed25519 key");
  }
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase are given, so the PEM text is unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("cannot write the private key");
  }
  char* data = nullptr;
  // data points into memory owned by bio, so the bytes are copied into kp before bio goes.
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair kp;
  kp.PrivatePEM.assign(data, static_cast<size_t>(n));
  BRELLOX_ASSIGN_OR_RETURN(kp.Public, rawPublic(key.get()));
  return kp;
}

Result<std::string> PublicKeyOf(std::string_view privatePEM) {
  BRELLOX_ASSIGN_OR_RETURN(PKey key, readKey(privatePEM));
  return rawPublic(key.get());
}

Result<std::string> Sign(std::string_view privatePEM, std::string_view message) {
  BRELLOX_ASSIGN_OR_RETURN(PKey key, readKey(privatePEM));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return Fail("cannot sign");
  }
  return sig;
}

Result<std::string> SignManifest(std::string_view privatePEM, std::string_view manifest) {
  BRELLOX_ASSIGN_OR_RETURN(update::Value tree, update::ParseObject(manifest));
  // The signature is computed before it is set on the tree, so it does not cover itself.
  BRELLOX_ASSIGN_OR_RETURN(std::string sig, Sign(privatePEM, update::CanonicalOf(tree)));
  tree.Set("signature", update::Value::String(Base64Encode(sig, B64::Std)));
  return update::WriteCanonical(tree) + "\n";
}

}  // namespace brellox::signing
