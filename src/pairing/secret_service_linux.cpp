// The Secret Service backend: the key is kept by the user's desktop keyring, which is unlocked
// with the user's login.

#include <libsecret/secret.h>

#include <chrono>
#include <utility>

#include <openssl/crypto.h>

#include "base/cancel.h"
#include "base/random.h"
#include "pairing/seal.h"

namespace brellox::pairing {
namespace {

constexpr const char* kAttribute = "purpose";
constexpr const char* kPurpose = "pairing-key";
constexpr const char* kLabel = "Brellox companion pairing key";
// A storing call may wait for the keyring's own unlock prompt; nothing waits for ever.
constexpr Duration kCallLimit = std::chrono::seconds(60);
constexpr Duration kProbeLimit = std::chrono::seconds(5);

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "io.brellox.companion.PairingKey";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// A GCancellable that fires after a limit, for one blocking call.
class limit {
 public:
  explicit limit(Duration d) : c_(g_cancellable_new()) {
    auto [tok, cancel] = Token().WithTimeout(d);
    cancel_ = std::move(cancel);
    reg_ = tok.OnFire([c = c_] { g_cancellable_cancel(c); });
  }
  ~limit() {
    reg_ = Registration();
    cancel_();
    g_object_unref(c_);
  }
  limit(const limit&) = delete;
  limit& operator=(const limit&) = delete;
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  CancelFunc cancel_;
  Registration reg_;
};

Error serviceError(GError* err) {
  Error e("pairing: Secret Service: " + std::string(err->message));
  g_error_free(err);
  return e;
}

class secretServiceKey : public KeySource {
 public:
  KeyKind Kind() const override { return KeyKind::SecretService; }

  std::string Describe() const override { return "a key kept in the Secret Service"; }

  Result<std::string> Load(bool create) override {
    auto key = lookup();
    if (!key) {
      return std::unexpected(key.error());
    }
    if (!key->empty()) {
      return key;
    }
    if (!create) {
      return Fail("pairing: no key in the Secret Service");
    }
    BRELLOX_TRY(store());
    // Read back what is kept: when two companions made a key at once, the last one stored wins
    // and both use it from here on.
    key = lookup();
    if (key && key->empty()) {
      return Fail("pairing: the Secret Service did not keep the key");
    }
    return key;
  }

  Result<void> Remove() override {
    limit l(kCallLimit);
    GError* err = nullptr;
    secret_password_clear_sync(schema(), l.get(), &err, kAttribute, kPurpose, nullptr);
    if (err != nullptr) {
      return std::unexpected(serviceError(err));
    }
    return {};
  }

 private:
  // The key, or an empty text when none is kept.
  static Result<std::string> lookup() {
    limit l(kCallLimit);
    GError* err = nullptr;
    gchar* text =
        secret_password_lookup_sync(schema(), l.get(), &err, kAttribute, kPurpose, nullptr);
    if (err != nullptr) {
      return std::unexpected(serviceError(err));
    }
    if (text == nullptr) {
      return std::string();
    }
    auto key = Base64Decode(text, B64::Std);
    secret_password_free(text);
    if (!key || key->size() != kKeySize) {
      return Fail("pairing: the key in the Secret Service is damaged");
    }
    return key;
  }

  static Result<void> store() {
    auto key = RandomBytes(kKeySize);
    if (!key) {
      return std::unexpected(key.error());
    }
    std::string text = Base64Encode(*key, B64::Std);
    OPENSSL_cleanse(key->data(), key->size());
    limit l(kCallLimit);
    GError* err = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(), l.get(),
                               &err, kAttribute, kPurpose, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (err != nullptr) {
      return std::unexpected(serviceError(err));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<KeySource> NewSecretServiceKey() {
  return std::make_shared<secretServiceKey>();
}

bool SecretServiceAnswers() {
  // Opening a session is a real call to the service, and unlike a lookup it never prompts.
  limit l(kProbeLimit);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, l.get(), &err);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  g_object_unref(service);
  return true;
}

}  // namespace brellox::pairing
