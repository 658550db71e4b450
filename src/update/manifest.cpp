/*
 * Turns manifest text into a Manifest whose signature has been proved. Verify parses the text into
 * a tree, ManifestOf copies the known fields out, and the tree without its signature is then
 * written in canonical form and checked with VerifyEd25519. The version is judged last, once the
 * signature holds. ManifestOf alone proves nothing about where the fields came from.
 */
#include "update/manifest.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "base/random.h"
#include "base/text.h"
#include "version/version.h"

namespace brellox::update {
namespace {

// One shared error for the signature failures, so a malformed signature, a wrong key and changed
// content read the same to the caller.
const Error& errBadSignature() {
  static const Error e("update manifest signature is not valid");
  return e;
}

// A string member: absent and null give "", any other type fails.
Result<std::string> stringMember(const Value& obj, std::string_view key, std::string_view where) {
  // The where prefix names the place in the message: "files.linux-amd64." and "url" give:
  // manifest: files.linux-amd64."url" is not a string.
  const Value* v = obj.Find(key);
  if (v == nullptr || v->kind == Value::Kind::Null) {
    return std::string();
  }
  if (v->kind != Value::Kind::String) {
    return Failf("manifest: {}\"{}\" is not a string", where, key);
  }
  return v->text;
}

// The version becomes a folder name under the companion root: only a plain name can be one.
bool plainName(std::string_view v) {
  // Separators and the drive colon are refused anywhere, a dot only in front: "3.0.0" passes, ".3"
  // and "3/0" do not. The cast matters where char is signed, as bytes from 0x80 up would otherwise
  // compare as negative and be refused like control characters.
  return !v.empty() && v != "." && v != ".." && !v.starts_with('.') &&
         v.find_first_of("/\\:") == std::string_view::npos &&
         std::all_of(v.begin(), v.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

}  // namespace

// Members it does not know are skipped here but stay in the tree, so the signature still covers
// them.
Result<Manifest> ManifestOf(const Value& tree) {
  Manifest m;
  BRELLOX_ASSIGN_OR_RETURN(m.Version, stringMember(tree, "version", ""));
  BRELLOX_ASSIGN_OR_RETURN(m.MinExtensionVersion, stringMember(tree, "minExtensionVersion", ""));
  BRELLOX_ASSIGN_OR_RETURN(m.Signature, stringMember(tree, "signature", ""));
  const Value* files = tree.Find("files");
  if (files == nullptr || files->kind == Value::Kind::Null) {
    return m;
  }
  if (files->kind != Value::Kind::Object) {
    return Fail("manifest: \"files\" is not an object");
  }
  for (size_t i = 0; i < files->keys.size(); i++) {
    const Value& f = files->values[i];
    std::string where = "files." + files->keys[i] + ".";
    if (f.kind == Value::Kind::Null) {
      // A null entry is kept with empty fields; Stage later answers it with "no download for" that
      // platform.
      m.Files[files->keys[i]] = File{};
      continue;
    }
    if (f.kind != Value::Kind::Object) {
      return Failf("manifest: \"files\" entry {} is not an object", Quote(files->keys[i]));
    }
    File file;
    BRELLOX_ASSIGN_OR_RETURN(file.URL, stringMember(f, "url", where));
    BRELLOX_ASSIGN_OR_RETURN(file.SHA256, stringMember(f, "sha256", where));
    m.Files[files->keys[i]] = std::move(file);
  }
  return m;
}

bool validVersion(std::string_view v) {
  return version::Parse(v).has_value() && plainName(v);
}

bool VerifyEd25519(std::string_view pub, std::string_view message, std::string_view sig) {
  // Raw Ed25519 keys are 32 bytes and signatures 64; other lengths are turned away before OpenSSL
  // sees them.
  if (pub.size() != 32 || sig.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size()),
      &EVP_PKEY_free);
  if (!key) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest stays null because Ed25519 hashes the message itself and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1) {
    return false;
  }
  // Only 1 is a valid signature; 0 and negative values are failures of different kinds.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<Manifest> Verify(std::string_view text, std::string_view pub) {
  BRELLOX_ASSIGN_OR_RETURN(Value tree, ParseObject(text));
  // The fields are copied out before the tree is moved into CanonicalOf below. A member of the
  // wrong type is therefore reported ahead of a bad signature.
  BRELLOX_ASSIGN_OR_RETURN(Manifest m, ManifestOf(tree));
  auto sig = Base64Decode(m.Signature, B64::Std);
  if (!sig || sig->size() != 64 || pub.size() != 32) {
    return std::unexpected(errBadSignature());
  }
  if (!VerifyEd25519(pub, CanonicalOf(std::move(tree)), *sig)) {
    return std::unexpected(errBadSignature());
  }
  if (!validVersion(m.Version)) {
    return Failf("manifest version {} is not a version", Quote(m.Version));
  }
  return m;
}

}  // namespace brellox::update
