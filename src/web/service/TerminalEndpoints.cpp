#include "web/service/TerminalEndpoints.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "web/contract/Contract.h"
#include "web/host/AuthNames.h"
#include "web/service/WebApiServices.h"

namespace web::service::TerminalEndpoints {

namespace {

constexpr std::string_view kEventPrefix = "data: ";
constexpr std::string_view kEventEnd = "\n\n";

// Whether `text` may be added to `out` in this pull: within `room`, or alone
// when nothing was added yet and there is any room at all.
bool Fits(std::size_t appended, std::size_t room, std::size_t size) {
  return appended + size <= room || (appended == 0 && room > 0);
}

}  // namespace

std::string EventText(const relay::LogEntry& entry) {
  std::string text;
  text += kEventPrefix;
  text += web::contract::Write(entry, web::contract::Settings::Context);
  text += kEventEnd;
  return text;
}

std::string DroppedText(std::size_t count) {
  return fmt::format(": {} log entries dropped, the terminal reads too slowly\n\n", count);
}

LogStreamSource::LogStreamSource(std::shared_ptr<relay::AdminPanelLogBuffer> buffer,
                                 std::shared_ptr<web::account::RightWatch::Hold> hold)
    : buffer_(std::move(buffer)), hold_(std::move(hold)) {
  if (!buffer_) throw std::invalid_argument("buffer");
}

LogStreamSource::~LogStreamSource() { Stop(); }

void LogStreamSource::Start(std::function<void()> wake) {
  // Subscribed right after the snapshot, so an entry logged in between is
  // queued instead of lost; it is sent after the whole history.
  history_ = buffer_->GetHistoryShared();
  auto [channel, id] = buffer_->Subscribe();
  channel_ = std::move(channel);
  id_ = id;
  subscribed_ = true;
  // The end of the right wakes the stream like an entry does; the pull then ends it.
  if (hold_) hold_->OnEnded(wake);
  channel_->SetOnAvailable(std::move(wake));
}

platform::http::IPushSource::Status LogStreamSource::Pull(std::string& out, std::size_t room) {
  if (!subscribed_) return Status::Ended;
  if (hold_ && !hold_->Holds()) return Status::Ended;
  const std::size_t start = out.size();
  const auto appended = [&] { return out.size() - start; };
  // The history is never dropped: what does not fit goes out next time, and
  // live entries wait in the subscription until it is all out.
  while (nextHistory_ < history_.size()) {
    const std::string& text = history_[nextHistory_]->Text(EventText);
    if (!Fits(appended(), room, text.size())) return Status::Open;
    out += text;
    ++nextHistory_;
  }
  if (!history_.empty()) {
    history_.clear();
    history_.shrink_to_fit();
  }
  if (dropped_ > 0) {
    const std::string notice = DroppedText(dropped_);
    if (Fits(appended(), room, notice.size())) {
      out += notice;
      dropped_ = 0;
    }
  }
  // Every subscriber's copy of an entry shares one wire text.
  while (const auto entry = channel_->TryReadShared()) {
    const std::string& text = entry->Text(EventText);
    if (dropped_ == 0 && Fits(appended(), room, text.size())) {
      out += text;
    } else {
      ++dropped_;
      ++droppedTotal_;
    }
  }
  return channel_->IsCompleted() && channel_->Size() == 0 ? Status::Ended : Status::Open;
}

void LogStreamSource::Stop() {
  if (!subscribed_) return;
  subscribed_ = false;
  channel_->SetOnAvailable({});
  buffer_->Unsubscribe(id_);
}

platform::http::Response HandleStreamLogs(std::shared_ptr<relay::AdminPanelLogBuffer> buffer,
                                          std::shared_ptr<web::account::RightWatch::Hold> hold) {
  auto response = platform::http::Response::Push(
      200, kEventStreamContentType,
      std::make_shared<LogStreamSource>(std::move(buffer), std::move(hold)));
  response.headers.Set("Cache-Control", "no-cache");
  response.headers.Set("Connection", "keep-alive");
  return response;
}

platform::http::Response HandleClearLogs(relay::AdminPanelLogBuffer& buffer) {
  buffer.Clear();
  return platform::http::Response::Status(204);
}

std::vector<web::routing::Route> Routes(std::shared_ptr<const AdminServices> services) {
  using Request = platform::http::Request;
  const auto& s = services;
  std::vector<web::routing::Route> routes{
      web::routing::MakeRoute("GET", "/logs/stream",
                              [s](Request& request) {
                                return HandleStreamLogs(
                                    s->logBuffer,
                                    s->rights ? s->rights->Watch(request.user) : nullptr);
                              }),
      web::routing::MakeRoute("DELETE", "/logs",
                              [s](Request&) { return HandleClearLogs(*s->logBuffer); }),
  };
  for (auto& route : routes) route.Policy(host::Permission::TerminalAccess);
  return routes;
}

}  // namespace web::service::TerminalEndpoints
