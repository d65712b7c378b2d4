#include "platform/http/HttpSessionLink.h"

#include <stdexcept>

namespace platform::http::detail {

bool IsHttpError(beast::error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

std::shared_ptr<AnswerHead> MakeHead(const Response& response, unsigned version) {
  auto head = std::make_shared<AnswerHead>(static_cast<bhttp::status>(response.status), version);
  CopyHeaders(response, *head, true);
  return head;
}

SessionLink::SessionLink(tcp::socket socket, std::string remote, std::size_t maxBufferBytes,
                         Clock::duration writeTimeout, ISessionEvents& events)
    : socket_(std::move(socket)),
      remote_(std::move(remote)),
      buffer_(maxBufferBytes),
      timer_(socket_.get_executor()),
      writeTimeout_(writeTimeout),
      events_(events) {}

void SessionLink::SetOwner(std::weak_ptr<void> owner) {
  timer_.HoldWhileWaiting(owner);
  owner_ = std::move(owner);
}

std::shared_ptr<void> SessionLink::Hold() const {
  auto owner = owner_.lock();
  if (!owner) throw std::logic_error("a connection's part waited without its connection");
  return owner;
}

RequestParser& SessionLink::NewParser(std::size_t headerLimit, std::uint64_t bodyLimit) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(headerLimit));
  parser_->body_limit(bodyLimit);
  return *parser_;
}

void SessionLink::ArmWriteTimer() {
  timer_.Arm(Clock::now() + writeTimeout_, [this] { Close(); });
}

bool SessionLink::BeginClose() {
  if (closed_) return false;
  closed_ = true;
  timer_.Stop();
  events_.OnClose();
  return true;
}

void SessionLink::Close() {
  if (!BeginClose()) return;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace platform::http::detail
