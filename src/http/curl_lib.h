#pragma once
// The libcurl functions the companion calls, resolved once at first use.
//
// On Linux and macOS libcurl is loaded with dlopen when the first URL is parsed or the first
// request sent, not by the dynamic loader at start: it brings two dozen shared libraries (TLS,
// HTTP/2, IDN, Kerberos, LDAP...) that most starts of the companion never use, and loading them
// was most of the time to the first answer. Only <curl/curl.h>'s types and constants are used at
// build time; every call goes through this table. The Windows build links curl statically and
// fills the table with the functions' own addresses.

#include <curl/curl.h>

#include <string_view>

#include "base/error.h"

namespace brellox::http {

inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&::curl_multi_setopt) multiSetopt = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) multiPerform = nullptr;
  decltype(&::curl_multi_poll) multiPoll = nullptr;
  decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&::curl_multi_strerror) multiStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
};

// The table for the library of that name, loaded and given curl_global_init once per process;
// the name only matters where curl is loaded at run time (tests point it at a missing one).
// Fails with "<library> could not be loaded: <reason>", every call alike, when the library or
// one of its functions is missing. The table is never unloaded.
[[nodiscard]] Result<const Curl*> LoadCurl(std::string_view library = kCurlLibrary);

}  // namespace brellox::http
