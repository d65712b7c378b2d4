/*
 * Sends one HTTP POST at a time through libcurl and returns the status with a size-capped body.
 * The transfer runs on a multi handle, although there is just one, because its poll can be woken
 * from another thread and so a stop request takes effect at once. The write callback gathers the
 * body into a sink on the caller's stack, and the result is judged after the loop ends. Failures
 * leave as HttpPostError and cancellation as OperationCanceled, in both cases after the transfer
 * is detached.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/http/CurlHandles.h"
#include "platform/http/HttpPoster.h"

namespace platform::http {
namespace {

// How long one poll of the transfer may block; a stop request wakes it at once anyway.
constexpr int kPollMs = 1000;

// Filled by OnBody. The body never grows past cap, so the subtraction that finds the remaining
// room cannot wrap.
struct BodySink {
  std::string body;
  std::size_t cap = 0;
  bool truncated = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  const std::size_t room = sink->cap - sink->body.size();
  // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and marks the body cut. A body that
  // fills the cap exactly is not marked.
  if (n > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    // Ends the transfer: the status and the capped body are all that is used.
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

bool IsHttpUrl(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

// Drops a last character that was cut in half and leaves complete ones alone. For the bytes 61 E2
// 82 the walk passes one continuation byte and finds the lead E2, which needs three bytes; only
// two are there, so the text shrinks to 61.
void TrimToUtf8Boundary(std::string& text) {
  // Walk back over at most three continuation bytes to the lead byte of the last sequence.
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && continuation < 4) {
    const auto b = static_cast<unsigned char>(text[i - 1]);
    if ((b & 0xC0) != 0x80) break;
    --i;
    ++continuation;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0) {
    need = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4;
  }
  if (need > 1 && continuation + 1 < need) text.resize(i - 1);
}

CurlHttpPoster::CurlHttpPoster(std::size_t maxBodyBytes, std::chrono::milliseconds clientTimeout)
    : maxBodyBytes_(maxBodyBytes), clientTimeout_(clientTimeout) {
  CurlGlobalInit();
}

HttpPostResponse CurlHttpPoster::Post(const HttpPostRequest& request, std::stop_token cancel) {
  if (!IsHttpUrl(request.url)) {
    throw HttpPostError(fmt::format(
        "An invalid request URI was provided: \"{}\" is not an absolute http or https address.",
        request.url));
  }
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) throw HttpPostError("The HTTP client could not be created.");

  BodySink sink{.body = {}, .cap = maxBodyBytes_, .truncated = false};
  char errors[CURL_ERROR_SIZE] = {};
  const std::string contentType = "Content-Type: " + request.contentType;
  CurlList headers(curl_slist_append(nullptr, contentType.c_str()));
  // libcurl adds "Expect: 100-continue" to larger bodies; the master server needs no such
  // round trip.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // A request can shorten the client's limit but not extend it: 30 s asked of a 10 s client gives
  // 10 s.
  const auto timeout = std::min(request.timeout.value_or(clientTimeout_), clientTimeout_);

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so its 3xx status is returned to the caller like any other.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not work well with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
  // explicit size lets the body contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_multi_add_handle(multi.get(), e);

  CURLcode result = CURLE_OK;
  {
    // curl_multi_wakeup may be called from another thread. The enclosing block ends the callback's
    // life before the handles are used further, and its destructor waits for a call in progress.
    std::stop_callback wake(cancel, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      // Tested before any work, so a token that was already stopped sends nothing.
      if (cancel.stop_requested()) {
        curl_multi_remove_handle(multi.get(), e);
        throw OperationCanceled();
      }
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), e);
        throw HttpPostError(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
  }
  int queued = 0;
  // The transfer's own outcome arrives only as a message; curl_multi_perform reports just faults
  // of the multi handle. It is read before the handle is removed, since removal discards the
  // message.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  // A write error that OnBody caused by reaching the cap counts as success.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      throw HttpPostError(fmt::format("The request was canceled after its time limit of {} s.",
                                      std::chrono::duration<double>(timeout).count()));
    }
    // The buffer usually holds more detail than the generic text, but libcurl may leave it empty.
    throw HttpPostError(errors[0] != '\0' ? std::string(errors)
                                          : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  TrimToUtf8Boundary(sink.body);
  return {static_cast<int>(status), std::move(sink.body)};
}

}  // namespace platform::http
