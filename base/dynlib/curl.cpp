// libcurl's functions that j8 calls, each loading libcurl on its first use:
// libcurl and the thirty libraries it pulls in are only for the few
// commands and daemon services that speak HTTPS.
#include <curl/curl.h>

#include <cstdarg>

#include "base/dynlib/lazy_library.hpp"

namespace {
constexpr const char* kCurl = "libcurl.so.4";
}

J8_LAZY_FORWARD(kCurl, CURLcode, curl_global_init, (long flags), (flags))
J8_LAZY_FORWARD(kCurl, CURL*, curl_easy_init, (void), ())
J8_LAZY_FORWARD(kCurl, CURLcode, curl_easy_perform, (CURL * h), (h))
J8_LAZY_FORWARD(kCurl, void, curl_easy_cleanup, (CURL * h), (h))
J8_LAZY_FORWARD(kCurl, void, curl_easy_reset, (CURL * h), (h))
J8_LAZY_FORWARD(kCurl, const char*, curl_easy_strerror, (CURLcode c), (c))
J8_LAZY_FORWARD(kCurl, curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
J8_LAZY_FORWARD(kCurl, void, curl_slist_free_all, (curl_slist * l), (l))

// The option's number tells the type of its one argument.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static auto* const real = j8::dynlib::lazy_function<decltype(curl_easy_setopt)>(kCurl, "curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = real(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    r = real(h, option, va_arg(ap, curl_off_t));
  } else {
    // Objects, function pointers and blobs travel as one pointer.
    r = real(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every kind of information is written through one pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto* const real = j8::dynlib::lazy_function<decltype(curl_easy_getinfo)>(kCurl, "curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  CURLcode r = real(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}
