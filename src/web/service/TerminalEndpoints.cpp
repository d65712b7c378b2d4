#include "web/service/TerminalEndpoints.h"

#include <stdexcept>
#include <utility>

#include "web/contract/Contract.h"

namespace web::service::TerminalEndpoints {

namespace {

constexpr std::string_view kEventPrefix = "data: ";
constexpr std::string_view kEventEnd = "\n\n";

void AppendEvent(std::string& out, const relay::LogEntry& entry) {
  out += kEventPrefix;
  out += web::contract::Write(entry, web::contract::Settings::Context);
  out += kEventEnd;
}

// Releases the stream's subscription however the stream ends.
class SubscriptionGuard {
 public:
  SubscriptionGuard(relay::AdminPanelLogBuffer& buffer, platform::io::Guid id)
      : buffer_(buffer), id_(id) {}
  ~SubscriptionGuard() { buffer_.Unsubscribe(id_); }
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

 private:
  relay::AdminPanelLogBuffer& buffer_;
  platform::io::Guid id_;
};

}  // namespace

std::string EventText(const relay::LogEntry& entry) {
  std::string text;
  AppendEvent(text, entry);
  return text;
}

void WriteLogStream(platform::http::IResponseStream& stream, relay::AdminPanelLogBuffer& buffer,
                    std::chrono::steady_clock::duration waitSlice) {
  const std::stop_token gone = stream.ClientGone();
  std::string history;
  for (const auto& entry : buffer.GetHistory()) AppendEvent(history, entry);
  // An empty chunk would end the chunked body; the headers are already out.
  if (!history.empty() && !stream.Write(history)) return;
  history = {};

  auto [channel, id] = buffer.Subscribe();
  const SubscriptionGuard guard(buffer, id);
  std::string event;
  while (!gone.stop_requested()) {
    auto read = channel->Read(std::chrono::steady_clock::now() + waitSlice, gone);
    switch (read.status) {
      case relay::LogChannel::ReadStatus::Entry:
        event.clear();
        AppendEvent(event, *read.entry);
        if (!stream.Write(event)) return;
        break;
      case relay::LogChannel::ReadStatus::Timeout:
        break;
      case relay::LogChannel::ReadStatus::Cancelled:
      case relay::LogChannel::ReadStatus::Completed:
        return;
    }
  }
}

platform::http::Response HandleStreamLogs(std::shared_ptr<relay::AdminPanelLogBuffer> buffer) {
  if (!buffer) throw std::invalid_argument("buffer");
  auto response = platform::http::Response::Stream(
      200, kEventStreamContentType,
      [buffer = std::move(buffer)](platform::http::IResponseStream& stream) {
        WriteLogStream(stream, *buffer);
      });
  response.headers.Set("Cache-Control", "no-cache");
  response.headers.Set("Connection", "keep-alive");
  return response;
}

platform::http::Response HandleClearLogs(relay::AdminPanelLogBuffer& buffer) {
  buffer.Clear();
  return platform::http::Response::Status(204);
}

}  // namespace web::service::TerminalEndpoints
