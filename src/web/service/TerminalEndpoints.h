#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/Response.h"
#include "relay/AdminPanelLogBuffer.h"
#include "relay/LogEntry.h"

// The admin panel's terminal: the log's recent history, then every new entry
// as it is logged, as server-sent events; and clearing that history.
namespace web::service::TerminalEndpoints {

inline constexpr std::string_view kEventStreamContentType = "text/event-stream";
// How often a waiting stream looks up from its queue; a departed client is
// noticed at once through its stop token, this only bounds each wait.
inline constexpr std::chrono::milliseconds kLiveWaitSlice{500};

// "data: " + the entry's JSON (declared member names, one line) + "\n\n".
std::string EventText(const relay::LogEntry& entry);

// Writes the history as one chunk, subscribes, then writes each live entry
// as its own chunk until the client goes away, a write fails or the
// subscription ends. The subscription is released on every way out; no lock
// of the buffer is held while writing.
void WriteLogStream(platform::http::IResponseStream& stream, relay::AdminPanelLogBuffer& buffer,
                    std::chrono::steady_clock::duration waitSlice = kLiveWaitSlice);

// GET "/logs/stream": 200 with the event-stream headers and the stream above.
// The stream runs after the handler returned, so it shares the buffer.
platform::http::Response HandleStreamLogs(std::shared_ptr<relay::AdminPanelLogBuffer> buffer);

// DELETE "/logs": empties the history; live streams continue. 204.
platform::http::Response HandleClearLogs(relay::AdminPanelLogBuffer& buffer);

}  // namespace web::service::TerminalEndpoints
