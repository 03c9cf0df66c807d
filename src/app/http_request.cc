/*
 * Sends single HTTP requests through libcurl's blocking easy interface. Both public functions
 * start with parseURL, which sets libcurl up on first use and turns away anything but http and
 * https. SendHttpRequest then builds the header list, configures a new easy handle, performs the
 * transfer and returns status and body. The curl objects sit in unique_ptrs, so early returns free
 * them too.
 */
#include "app/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace korvel::app {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Global setup has to come before other libcurl calls; call_once makes threads that arrive
// together wait until it is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerFirst(std::string text) {
  // ASCII only: 'B' is 66 and becomes 98, 'b'. This lets curl's text follow the colon in the error
  // message.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// "Post" for POST: the method as the error texts name it.
std::string methodName(const std::string& method) {
  std::string name = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    char c = method[i];
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return name;
}

Result<UrlHandle> parseURL(const std::string& url) {
  initCurlOnce();
  UrlHandle handle(curl_url());
  if (!handle) return Error::New("out of memory");
  // With flags 0 curl guesses no scheme, so "example.com/x" is an error rather than an http URL.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      // Copied because the text belongs to curl and is freed on the next line.
      std::string s = scheme;
      curl_free(scheme);
      if (s == "http" || s == "https") return handle;
    }
    return Errorf("parse \"{}\": unsupported protocol scheme", url);
  }
  return Errorf("parse \"{}\": {}", url, lowerFirst(curl_url_strerror(rc)));
}

// Curl calls this once per received piece, and aborts the transfer if the returned count differs
// from the bytes offered.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool appendHeader(HeaderList& list, const std::string& line) {
  // On failure the old list is untouched and still owned by `list`. On success the old nodes are
  // part of `grown`, so reset without the release would free them.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // now the first node of `grown`
  list.reset(grown);
  return true;
}

// At least 1: curl reads 0 as "no limit".
long milliseconds(Duration d) {
  // The cast cuts fractions off, so a limit below one millisecond would come out as 0 without the
  // max.
  return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A line break would end the header and let the rest pass as another one; a zero byte would cut
// the value short in c_str().
bool validHeaderValue(const std::string& value) {
  return value.find_first_of("\r\n", 0) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

Error CheckURL(const std::string& url) {
  auto parsed = parseURL(url);
  return parsed.ok() ? Error() : parsed.error();
}

Result<HttpResponse> SendHttpRequest(const HttpRequest& request) {
  auto url = parseURL(request.url);
  if (!url.ok()) return url.error();
  auto fail = [&](const std::string& reason) {
    return Errorf("{} \"{}\": {}", methodName(request.method), request.url, reason);
  };

  // Curl keeps only a pointer to this list, so it is declared before the easy handle and destroyed
  // after it.
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
    // curl sends "Name;" as a header with an empty value.
    if (!appendHeader(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }
  // Never wait for a "100 Continue" before sending the body.
  if (!appendHeader(headers, "Expect:")) return fail("out of memory");

  EasyHandle curl(curl_easy_init());
  if (!curl) return fail("out of memory");
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are chosen by the server, so they are held to the same two schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.limits.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(request.limits.total));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "POST") {
    // curl reads the body during perform, from the request that outlives it.
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body with zero bytes go out whole; curl would otherwise measure it
    // with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A missing body points at "" rather than null, because with a null pointer curl would ask its
    // read callback for the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Only transfer failures end here. A 404 or 500 reply counts as success, and the caller has to
  // look at `status`.
  if (rc != CURLE_OK) return fail(error_text[0] ? error_text : curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace korvel::app
