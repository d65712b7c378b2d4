/*
 * Runs libcurl's global set-up once, even when threads race to it, and gives each handle type the
 * libcurl call that frees it.
 */
#include "platform/http/CurlHandles.h"

#include <mutex>

namespace platform::http {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlEasyDeleter::operator()(CURL* easy) const { curl_easy_cleanup(easy); }
void CurlMultiDeleter::operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
void CurlListDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }

}  // namespace platform::http
