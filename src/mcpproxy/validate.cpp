/*
 * Decides whether a URL may be used as the MCP endpoint and whether a token has the expected
 * shape. ValidateURL loads libcurl, has parse split the URL into a Parsed, and compares the
 * lower-cased scheme and host and the port with the few allowed combinations. Every refusal of a
 * URL goes through notAllowed, while a failure to load libcurl returns its own error. The token
 * check uses none of this.
 */
#include "mcpproxy/validate.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/text.h"
#include "http/curl_lib.h"

namespace brellox::mcpproxy {
namespace {

std::unexpected<Error> notAllowed() {
  return Fail("mcp url is not allowed");
}

// The URL is parsed by the same parser, with the same flags, as the one the upstream request
// goes through, so the host checked here is the host connected to.
struct Parsed {
  // A part the URL does not contain stays empty. The port is filled in only when it is written
  // out, since no default port is requested from the parser.
  std::string scheme, host, port;
  bool user = false, fragment = false;
};

// Cleanup is called through the Curl table, so the table must outlive the handle.
struct urlFree {
  const http::Curl* c;
  void operator()(CURLU* u) const { c->urlCleanup(u); }
};

// Returns false and leaves out unchanged when the part is absent. The string from urlGet belongs
// to the caller, so it is copied and then released with libcurl's own free.
bool part(const http::Curl& c, CURLU* u, CURLUPart which, std::string& out) {
  char* p = nullptr;
  if (c.urlGet(u, which, &p, 0) != CURLUE_OK || p == nullptr) {
    return false;
  }
  out = p;
  c.free(p);
  return true;
}

bool parse(const http::Curl& c, std::string_view url, Parsed& out) {
  // Refuses control bytes, spaces and DEL. This includes a NUL, at which c_str() below would end
  // the text early for the parser.
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) {
      return false;
    }
  }
  std::unique_ptr<CURLU, urlFree> u(c.url(), urlFree{&c});
  std::string text(url);
  if (!u || c.urlSet(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  std::string ignored;
  part(c, u.get(), CURLUPART_SCHEME, out.scheme);
  part(c, u.get(), CURLUPART_HOST, out.host);
  part(c, u.get(), CURLUPART_PORT, out.port);
  out.user = part(c, u.get(), CURLUPART_USER, ignored) ||
             part(c, u.get(), CURLUPART_PASSWORD, ignored) ||
             part(c, u.get(), CURLUPART_OPTIONS, ignored);
  // An empty user ("https://@host") or fragment ("...#") is not reported by the parser, so the
  // raw text is checked as well: "@" anywhere in the authority, "#" anywhere.
  size_t s = text.find("://");
  size_t a = s == std::string::npos ? 0 : s + 3;
  size_t e = text.find_first_of("/?#", a);
  std::string_view authority = std::string_view(text).substr(a, e == std::string::npos ? e : e - a);
  out.user = out.user || authority.find('@') != std::string_view::npos;
  out.fragment =
      part(c, u.get(), CURLUPART_FRAGMENT, ignored) || text.find('#') != std::string::npos;
  return true;
}

}  // namespace

std::string_view DefaultDomain() {
  return BRELLOX_MCP_DOMAIN;
}

Result<void> ValidateURL(std::string_view url, std::string_view domain) {
  const char* devVar = std::getenv("BRELLOX_COMPANION_DEV");
  bool dev = devVar != nullptr && std::string_view(devVar) == "1";
  BRELLOX_ASSIGN_OR_RETURN(const http::Curl* curl, http::LoadCurl());
  Parsed p;
  if (!parse(*curl, url, p) || p.user || p.fragment || p.host.empty()) {
    return notAllowed();
  }
  std::string name = ToLower(p.host);
  std::string scheme = ToLower(p.scheme);
  if (scheme == "https") {
    if (!p.port.empty() && p.port != "443") {
      return notAllowed();
    }
    std::string dom = ToLower(domain);
    // The added dot keeps "evilbrellox.com" from matching "brellox.com". With an empty domain the
    // suffix would be just ".", matching any name with a trailing dot, so that case is refused
    // first.
    bool inDomain = !dom.empty() && (name == dom || HasSuffix(name, "." + dom));
    // ".brellox.com" and "a..brellox.com" pass the suffix test, so names with empty labels are
    // refused separately.
    if (!inDomain || name.find("..") != std::string::npos || HasPrefix(name, ".")) {
      return notAllowed();
    }
    return {};
  }
  if (scheme == "http" && dev && name == "localhost" && !p.port.empty()) {
    return {};
  }
  return notAllowed();
}

bool IsBrelloxToken(std::string_view token) {
  // Compiled once, on the first call. In RE2 \w covers ASCII only, and FullMatch must consume the
  // whole token, so a trailing line feed is refused.
  static const RE2 kShape(R"([\w-]{4,}\.[\w-]{4,}\.[\w-]{4,})");
  return token.size() <= 8192 && RE2::FullMatch(token, kShape);
}

}  // namespace brellox::mcpproxy
