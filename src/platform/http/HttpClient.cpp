/*
 * Runs one blocking libcurl transfer per Send call. Send sets up a fresh handle, curl_easy_perform
 * passes headers and body through the callbacks into a Transfer on Send's stack, and the status is
 * read from the handle afterwards. The size cap and the cancel flag both work through a callback's
 * return value that makes curl abort. A failed transfer is recorded on the tracing span and thrown
 * as HttpClientError, while an HTTP error status such as 404 is an ordinary response.
 */
#include "platform/http/HttpClient.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/http/CurlHandles.h"
#include "platform/logging/Tracing.h"

namespace platform::http {
namespace {

struct Transfer {
  ClientResponse response;
  std::size_t cap = 0;
  bool tooLarge = false;
};

// Returning a count other than n makes curl abort, and tooLarge tells Send why. With a cap of 100
// and 90 bytes held, a chunk of 10 is kept, while one of 11 ends the transfer with none of it
// added.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->cap) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers{};  // a new response (after 100 Continue)
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over. Only the first colon
  // splits, so a value may hold more of them.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(std::string(TrimWhitespace(line.substr(0, colon))),
                            std::string(TrimWhitespace(line.substr(colon + 1))));
  }
  return n;
}

// Curl calls this repeatedly during the transfer; a nonzero result aborts it, and Send then
// throws.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  CurlGlobalInit();
}

ClientResponse HttpClient::Send(const ClientRequest& request) const {
  // Log events written while the request runs carry its span; the URL is not
  // kept on the span since it can hold credentials.
  platform::logging::SpanScope span(fmt::format("HTTP {}", request.method));
  span.Get().SetAttribute("http.request.method", request.method);
  try {
    CurlEasy curl(curl_easy_init());
    if (!curl) throw HttpClientError("cannot create an HTTP transfer");
    CURL* c = curl.get();
    Transfer transfer;
    transfer.cap = options_.maxResponseBytes;
    const auto timeout = request.timeout.value_or(options_.timeout);

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Signals are process-wide, so curl must not use them for timeouts while several threads run
    // transfers.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caBundlePath.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.caBundlePath.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.cancel != nullptr) {
      // Curl leaves the progress callback uncalled unless NOPROGRESS is turned off.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    }
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // An empty POST or PUT comes through here too, so that it is sent with a Content-Length of 0.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      // Curl keeps this pointer without copying, so request.body must stay unchanged until the
      // transfer ends. The explicit size lets the body hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    CurlList list;
    // Without this curl waits for 100 Continue before sending larger bodies.
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers.Fields()) {
      // A line break would end the header early and start another one, and a colon in the name
      // would shift where the value begins.
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        throw HttpClientError(fmt::format("header '{}' holds a line break", name));
      }
      if (EqualsIgnoreCase(name, "Expect")) hasExpect = true;
      // Curl takes "Name:" with no value as an order to leave that header out; "Name;" sends it
      // with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list.reset(curl_slist_append(list.release(), line.c_str()));
      if (!list) throw HttpClientError("cannot build the request headers");
    }
    if (!hasExpect) list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    const CURLcode rc = curl_easy_perform(c);
    // Comes before the rc check, because the abort by OnBody also sets rc, which would report only
    // a general write error.
    if (transfer.tooLarge) {
      throw HttpClientError(
          fmt::format("response from {} is larger than {} bytes", request.url, transfer.cap));
    }
    if (rc != CURLE_OK)
      throw HttpClientError(
          fmt::format("{} {} failed: {}", request.method, request.url, curl_easy_strerror(rc)));
    // Curl writes a long through this pointer, so the variable must not be an int.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    span.Get().SetAttribute("http.response.status_code", std::to_string(status));
    return std::move(transfer.response);
  } catch (const std::exception& e) {
    span.RecordException(e);
    throw;
  }
}

ClientResponse HttpClient::Get(std::string url, Headers headers) const {
  ClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Send(r);
}

ClientResponse HttpClient::Post(std::string url, std::string body, std::string contentType,
                                Headers headers) const {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  // A Content-Type already in headers wins over the contentType argument.
  if (!r.headers.Contains("Content-Type")) r.headers.Set("Content-Type", std::move(contentType));
  return Send(r);
}

}  // namespace platform::http
