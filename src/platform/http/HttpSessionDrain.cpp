#include "platform/http/HttpSessionDrain.h"

#include "platform/http/HttpSession.h"

namespace platform::http::detail {

void SessionDrain::Linger() {
  beast::error_code ignored;
  session_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  session_.Timer().Arm(Clock::now() + kLingerTimeout, [this] { session_.Close(); });
  session_.Buffer().consume(session_.Buffer().size());
  Discard();
}

void SessionDrain::Discard() {
  session_.Socket().async_read_some(net::buffer(probe_), [self = session_.shared_from_this(), this](
                                                             beast::error_code ec, std::size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kLingerMaxBytes) return session_.Close();
    Discard();
  });
}

void SessionDrain::WatchForDisconnect() {
  session_.Socket().async_read_some(net::buffer(probe_), [self = session_.shared_from_this(), this](
                                                             beast::error_code ec, std::size_t) {
    if (ec) return session_.Close();
    WatchForDisconnect();
  });
}

}  // namespace platform::http::detail
