/*
 * Runs libcurl's global initialisation once; callers racing the first wait, then read its result.
 */
#include "mail/curl_handle.h"

#include <mutex>

namespace tarnvale::mail {

CURLcode initCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace tarnvale::mail
