#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "platform/http/HttpPoster.h"
#include "support/MasterServerStandIn.h"

namespace platform::http {
namespace {

using relay::testing::MasterServerStandIn;
using relay::testing::RecordedRequest;
using relay::testing::StandInAnswer;

HttpPostRequest PostTo(std::string url) {
  HttpPostRequest r;
  r.url = std::move(url);
  r.body = "{}";
  return r;
}

TEST(HttpPoster, BodyIsCappedOnACharacterBoundary) {
  // 3-byte characters with a cap that falls inside one.
  std::string big;
  // 100 characters make 300 bytes; the cap of 100 would split the 34th, so 33 whole ones, 99
  // bytes, remain.
  for (int i = 0; i < 100; ++i) big += "\xE2\x82\xAC";
  MasterServerStandIn master([&](const RecordedRequest&) { return StandInAnswer{500, big}; });
  CurlHttpPoster poster(/*maxBodyBytes=*/100);
  const auto response = poster.Post(PostTo(master.Url() + "/x"), {});
  EXPECT_EQ(response.statusCode, 500);
  EXPECT_EQ(response.body, big.substr(0, 99));
}

TEST(HttpPoster, CancelEndsAPostAtOnce) {
  MasterServerStandIn master([](const RecordedRequest&) { return StandInAnswer{200, "", true}; });
  CurlHttpPoster poster;
  std::stop_source stop;
  std::thread canceller([&] {
    // Stopping only after the request has arrived makes the cancellation hit a running post, not
    // one yet to start.
    master.WaitForRequests(1);
    stop.request_stop();
  });
  EXPECT_THROW(poster.Post(PostTo(master.Url() + "/x"), stop.get_token()), OperationCanceled);
  canceller.join();
}

}  // namespace
}  // namespace platform::http
