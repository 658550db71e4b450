/*
 * Fills a table of libcurl function pointers and hands out one shared, read-only table per library
 * name. On Windows the pointers are the addresses of linked-in functions; elsewhere they are
 * looked up in a library opened at run time. LoadCurl caches whatever load returns, so a failed
 * load is not retried: later calls for that name get the same error. Tables that load returns are
 * never freed here, so callers may keep the raw pointer.
 */
#include "http/curl_lib.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace brellox::http {
namespace {

#if defined(_WIN32)
// Linked in: the name is not used.
#define BRELLOX_CURL_FN(field, fn) a.field = &::fn
#else
// Needs a local named sym at the point of use: (url, curl_url) becomes sym(a.url, "curl_url").
#define BRELLOX_CURL_FN(field, fn) sym(a.field, #fn)
#endif

Result<const Curl*> load(const std::string& library) {
  auto table = std::make_unique<Curl>();
  Curl& a = *table;
#if defined(_WIN32)
  (void)library;
#else
  // Never closed: curl keeps threads and global state of its TLS library, and the handle lives
  // as long as the process.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return Failf("{} could not be loaded: {}", library, ::dlerror());
  }
  std::string missing;
  // The cast takes its type from the table's field. A failed lookup does not stop the rest, but
  // only the first one's message is kept.
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (fn == nullptr && missing.empty()) {
      const char* why = ::dlerror();
      missing = why != nullptr ? why : name;
    }
  };
#endif
  BRELLOX_CURL_FN(globalInit, curl_global_init);
  BRELLOX_CURL_FN(free, curl_free);
  BRELLOX_CURL_FN(easyInit, curl_easy_init);
  BRELLOX_CURL_FN(easyCleanup, curl_easy_cleanup);
  BRELLOX_CURL_FN(easySetopt, curl_easy_setopt);
  BRELLOX_CURL_FN(easyGetinfo, curl_easy_getinfo);
  BRELLOX_CURL_FN(easyStrerror, curl_easy_strerror);
  BRELLOX_CURL_FN(multiInit, curl_multi_init);
  BRELLOX_CURL_FN(multiCleanup, curl_multi_cleanup);
  BRELLOX_CURL_FN(multiSetopt, curl_multi_setopt);
  BRELLOX_CURL_FN(multiAddHandle, curl_multi_add_handle);
  BRELLOX_CURL_FN(multiRemoveHandle, curl_multi_remove_handle);
  BRELLOX_CURL_FN(multiPerform, curl_multi_perform);
  BRELLOX_CURL_FN(multiPoll, curl_multi_poll);
  BRELLOX_CURL_FN(multiWakeup, curl_multi_wakeup);
  BRELLOX_CURL_FN(multiInfoRead, curl_multi_info_read);
  BRELLOX_CURL_FN(multiStrerror, curl_multi_strerror);
  BRELLOX_CURL_FN(slistAppend, curl_slist_append);
  BRELLOX_CURL_FN(slistFreeAll, curl_slist_free_all);
  BRELLOX_CURL_FN(url, curl_url);
  BRELLOX_CURL_FN(urlCleanup, curl_url_cleanup);
  BRELLOX_CURL_FN(urlGet, curl_url_get);
  BRELLOX_CURL_FN(urlSet, curl_url_set);
#if !defined(_WIN32)
  if (!missing.empty()) {
    return Failf("{} could not be loaded: {}", library, missing);
  }
#endif
  // Has to follow the check for missing symbols, since globalInit itself could be null. On failure
  // the unique_ptr frees the table.
  if (CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("{} could not be loaded: initialisation failed ({})", library,
                 static_cast<int>(rc));
  }
  return table.release();
}

#undef BRELLOX_CURL_FN

}  // namespace

Result<const Curl*> LoadCurl(std::string_view library) {
  // The default name has its own once_flag, so its callers never take the mutex below or wait for
  // another library to load.
  if (library == kCurlLibrary) {
    static std::once_flag once;
    static Result<const Curl*>* loaded = nullptr;
    std::call_once(once, [] { loaded = new Result<const Curl*>(load(std::string(kCurlLibrary))); });
    return *loaded;
  }
  // Other names (tests): loaded once each as well.
  static std::mutex mu;
  // std::less<> lets find take the string_view without building a string.
  static auto* others = new std::map<std::string, Result<const Curl*>, std::less<>>();
  // Held across load, so two threads asking for the same new name cannot both load it.
  std::lock_guard lock(mu);
  auto it = others->find(library);
  if (it == others->end()) {
    it = others->emplace(std::string(library), load(std::string(library))).first;
  }
  return it->second;
}

}  // namespace brellox::http
