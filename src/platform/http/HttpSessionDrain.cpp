#include "platform/http/HttpSessionDrain.h"

#include "platform/http/HttpLimits.h"

namespace platform::http::detail {

void SessionDrain::Linger() {
  beast::error_code ignored;
  link_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  link_.Timer().Arm(Clock::now() + kLingerTimeout, [this] { link_.Close(); });
  link_.Buffer().consume(link_.Buffer().size());
  Discard();
}

void SessionDrain::Discard() {
  link_.Socket().async_read_some(net::buffer(probe_),
                                 [this, hold = link_.Hold()](beast::error_code ec, std::size_t n) {
                                   lingered_ += n;
                                   if (ec || lingered_ > kLingerMaxBytes) return link_.Close();
                                   Discard();
                                 });
}

void SessionDrain::WatchForDisconnect() {
  link_.Socket().async_read_some(net::buffer(probe_),
                                 [this, hold = link_.Hold()](beast::error_code ec, std::size_t) {
                                   if (ec) return link_.Close();
                                   WatchForDisconnect();
                                 });
}

}  // namespace platform::http::detail
