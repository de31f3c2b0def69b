#pragma once
// Owning handles for the libcurl objects the sender uses, and the one-time
// library initialisation every thread relies on.
#include <curl/curl.h>

#include <memory>

namespace tarnvale::mail {

struct CurlCleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// curl_global_init is not safe to race with other libcurl calls: run it once,
// before the first handle is made, whichever thread gets there first.
// Returns CURLE_OK or the initialisation's error (the same one every time).
CURLcode initCurlOnce();

}  // namespace tarnvale::mail
