// The Secret Service backend: the key is kept by the user's desktop keyring, which is unlocked
// with the user's login.
//
// libsecret and its GLib stack (a dozen shared libraries) are loaded with dlopen on first use,
// not by the dynamic loader at start: most starts of the companion never touch a pairing key,
// and loading them was the larger part of the time to the first answer. Only the header's types
// and constants are used at compile time; every call goes through the table below.

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <chrono>
#include <type_traits>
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

// The functions used, resolved once from the loaded libraries.
struct api {
  decltype(&::g_cancellable_new) cancellableNew = nullptr;
  decltype(&::g_cancellable_cancel) cancellableCancel = nullptr;
  decltype(&::g_object_unref) objectUnref = nullptr;
  decltype(&::g_error_free) errorFree = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_free) free = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_service_get_sync) serviceGet = nullptr;
};

// The table, or null when libsecret is not installed (the key file then serves).
const api* lib() {
  static const api* loaded = []() -> const api* {
    // Never closed: GLib cannot be unloaded safely, and the handle lives as long as the process.
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      return nullptr;
    }
    static api a;
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      ok = ok && fn != nullptr;
    };
    sym(a.cancellableNew, "g_cancellable_new");
    sym(a.cancellableCancel, "g_cancellable_cancel");
    sym(a.objectUnref, "g_object_unref");
    sym(a.errorFree, "g_error_free");
    sym(a.clear, "secret_password_clear_sync");
    sym(a.lookup, "secret_password_lookup_sync");
    sym(a.free, "secret_password_free");
    sym(a.store, "secret_password_store_sync");
    sym(a.serviceGet, "secret_service_get_sync");
    return ok ? &a : nullptr;
  }();
  return loaded;
}

Error noLibrary() {
  return Error("pairing: Secret Service: libsecret-1.so.0 could not be loaded");
}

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
  // a: the loaded library.
  limit(const api& a, Duration d) : a_(a), c_(a.cancellableNew()) {
    auto [tok, cancel] = Token().WithTimeout(d);
    cancel_ = std::move(cancel);
    reg_ = tok.OnFire([c = c_, fn = a.cancellableCancel] { fn(c); });
  }
  ~limit() {
    reg_ = Registration();
    cancel_();
    a_.objectUnref(c_);
  }
  limit(const limit&) = delete;
  limit& operator=(const limit&) = delete;
  GCancellable* get() const { return c_; }

 private:
  const api& a_;
  GCancellable* c_;
  CancelFunc cancel_;
  Registration reg_;
};

Error serviceError(const api& a, GError* err) {
  Error e("pairing: Secret Service: " + std::string(err->message));
  a.errorFree(err);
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
    const api* a = lib();
    if (a == nullptr) {
      return std::unexpected(noLibrary());
    }
    limit l(*a, kCallLimit);
    GError* err = nullptr;
    a->clear(schema(), l.get(), &err, kAttribute, kPurpose, nullptr);
    if (err != nullptr) {
      return std::unexpected(serviceError(*a, err));
    }
    return {};
  }

 private:
  // The key, or an empty text when none is kept.
  static Result<std::string> lookup() {
    const api* a = lib();
    if (a == nullptr) {
      return std::unexpected(noLibrary());
    }
    limit l(*a, kCallLimit);
    GError* err = nullptr;
    gchar* text = a->lookup(schema(), l.get(), &err, kAttribute, kPurpose, nullptr);
    if (err != nullptr) {
      return std::unexpected(serviceError(*a, err));
    }
    if (text == nullptr) {
      return std::string();
    }
    auto key = Base64Decode(text, B64::Std);
    a->free(text);
    if (!key || key->size() != kKeySize) {
      return Fail("pairing: the key in the Secret Service is damaged");
    }
    return key;
  }

  static Result<void> store() {
    const api* a = lib();
    if (a == nullptr) {
      return std::unexpected(noLibrary());
    }
    auto key = RandomBytes(kKeySize);
    if (!key) {
      return std::unexpected(key.error());
    }
    std::string text = Base64Encode(*key, B64::Std);
    OPENSSL_cleanse(key->data(), key->size());
    limit l(*a, kCallLimit);
    GError* err = nullptr;
    a->store(schema(), SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(), l.get(), &err, kAttribute,
             kPurpose, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (err != nullptr) {
      return std::unexpected(serviceError(*a, err));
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
  const api* a = lib();
  if (a == nullptr) {
    return false;
  }
  limit l(*a, kProbeLimit);
  GError* err = nullptr;
  SecretService* service = a->serviceGet(SECRET_SERVICE_OPEN_SESSION, l.get(), &err);
  if (err != nullptr) {
    a->errorFree(err);
    return false;
  }
  a->objectUnref(service);
  return true;
}

}  // namespace brellox::pairing
