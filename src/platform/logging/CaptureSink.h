#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/Logger.h"

namespace platform::logging {

// Records every event it receives; for tests.
class CaptureSink : public ISink {
 public:
  void Emit(const LogEvent& event) override;
  std::vector<LogEvent> Events() const;
  // Events whose template is exactly `messageTemplate`.
  std::vector<LogEvent> WithTemplate(std::string_view messageTemplate) const;
  bool Contains(std::string_view messageTemplate) const { return !WithTemplate(messageTemplate).empty(); }
  // Rendered (console form) messages.
  std::vector<std::string> Messages() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

// Installs a CaptureSink on the pipeline for the lifetime of the guard.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace platform::logging
