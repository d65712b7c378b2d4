#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Response.h"
#include "platform/io/Guid.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/logging/LogEntry.h"
#include "web/account/RightWatch.h"
#include "web/routing/Route.h"

namespace web::service {
struct AdminServices;
}  // namespace web::service

// The admin panel's terminal: the log's recent history, then every new entry
// as it is logged, as server-sent events; and clearing that history.
namespace web::service::TerminalEndpoints {

inline constexpr std::string_view kEventStreamContentType = "text/event-stream";

// "data: " + the entry's JSON (declared member names, one line) + "\n\n".
std::string EventText(const relay::LogEntry& entry);
// The comment line that tells a terminal how many live entries it missed.
std::string DroppedText(std::size_t count);

// One terminal's stream: the history (shared with the buffer, not copied),
// then the live entries of its own subscription, pulled by the connection
// whenever it can send. It holds no thread. A terminal that reads too slowly
// gets what fits and a comment line counting what it missed; the rest is
// dropped instead of queued. The subscription is released when the
// connection ends, however it ends. With a `hold`, the stream ends as soon as
// the right that opened it does, and nothing logged after that goes out.
class LogStreamSource final : public platform::http::IPushSource {
 public:
  explicit LogStreamSource(std::shared_ptr<relay::AdminPanelLogBuffer> buffer,
                           std::shared_ptr<web::account::RightWatch::Hold> hold = nullptr);
  ~LogStreamSource() override;

  void Start(std::function<void()> wake) override;
  Status Pull(std::string& out, std::size_t room) override;
  void Stop() override;

  std::size_t DroppedTotal() const { return droppedTotal_; }

 private:
  std::shared_ptr<relay::AdminPanelLogBuffer> buffer_;
  std::shared_ptr<web::account::RightWatch::Hold> hold_;
  std::vector<std::shared_ptr<const relay::SharedLogEntry>> history_;
  std::size_t nextHistory_ = 0;
  std::shared_ptr<relay::LogChannel> channel_;
  platform::io::Guid id_;
  bool subscribed_ = false;
  std::size_t dropped_ = 0;  // since the last notice
  std::size_t droppedTotal_ = 0;
};

// GET "/logs/stream": 200 with the event-stream headers and the stream above,
// which lasts while `hold` holds (always without one).
platform::http::Response HandleStreamLogs(
    std::shared_ptr<relay::AdminPanelLogBuffer> buffer,
    std::shared_ptr<web::account::RightWatch::Hold> hold = nullptr);

// DELETE "/logs": empties the history; live streams continue. 204.
platform::http::Response HandleClearLogs(relay::AdminPanelLogBuffer& buffer);

// The live-log routes of "/api/admin".
std::vector<web::routing::Route> Routes(std::shared_ptr<const AdminServices> services);

}  // namespace web::service::TerminalEndpoints
