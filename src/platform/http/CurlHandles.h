#pragma once

#include <memory>

#include <curl/curl.h>

namespace platform::http {

// libcurl's process-wide set-up, done once before the first handle.
void CurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* easy) const;
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const;
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const;
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

}  // namespace platform::http
