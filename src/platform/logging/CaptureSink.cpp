/*
 * Keeps a copy of each event it is given in a vector guarded by one mutex, and ties a sink's
 * registration on the process-wide pipeline to a guard object's lifetime. Readers take the same
 * lock and return copies, so a result stays valid after later Emit or Clear calls.
 */
#include "platform/logging/CaptureSink.h"

namespace platform::logging {

void CaptureSink::Emit(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<LogEvent> CaptureSink::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LogEvent> CaptureSink::WithTemplate(std::string_view messageTemplate) const {
  std::lock_guard lock(mutex_);
  std::vector<LogEvent> out;
  for (const auto& e : events_) {
    if (e.messageTemplate == messageTemplate) out.push_back(e);
  }
  return out;
}

std::vector<std::string> CaptureSink::Messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.Render(false));
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// The guard and the pipeline share ownership, and the destructor finds the registration again by
// this same pointer.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
  Pipeline::Instance().AddSink(sink_);
}
ScopedCapture::~ScopedCapture() { Pipeline::Instance().RemoveSink(sink_); }

}  // namespace platform::logging
