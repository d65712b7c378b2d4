#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/logging/LogEvent.h"

namespace platform::logging {

class ISink {
 public:
  virtual ~ISink() = default;
  virtual void Emit(const LogEvent& event) = 0;
};

// The process-wide pipeline: level check (global minimum, category overrides),
// enrichment, filters, then each sink with its own minimum.
class Pipeline {
 public:
  using Filter = std::function<bool(const LogEvent&)>;  // true drops the event
  using Enricher = std::function<void(LogEvent&)>;

  static Pipeline& Instance();

  void SetMinimumLevel(Level level);
  // Categories equal to `prefix` or starting with `prefix` + "." use `level`.
  void Override(std::string prefix, Level level);
  void AddSink(std::shared_ptr<ISink> sink, Level minimum = Level::Verbose);
  void RemoveSink(const std::shared_ptr<ISink>& sink);
  void AddFilter(Filter filter);
  void AddEnricher(Enricher enricher);
  // Back to the defaults: minimum Information, no overrides, sinks, filters or enrichers.
  void Reset();

  bool IsEnabled(Level level, std::string_view category) const;
  void Write(LogEvent event) const;

 private:
  struct Config;
  Pipeline();
  std::shared_ptr<const Config> Snapshot() const;
  void Update(const std::function<void(Config&)>& change);

  mutable std::mutex mutex_;
  std::shared_ptr<const Config> config_;
};

// Text form of an exception for the log: its type and message, then nested
// exceptions as "---> ".
std::string ExceptionText(const std::exception& e);

// A cheap, copyable logger of one category.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string category) : category_(std::move(category)) {}

  const std::string& Category() const { return category_; }
  bool IsEnabled(Level level) const { return Pipeline::Instance().IsEnabled(level, category_); }

  template <class... A>
  void Log(Level level, std::string_view tmpl, const A&... args) const {
    if (!IsEnabled(level)) return;
    Write(level, nullptr, tmpl, {ToValue(args)...});
  }
  template <class... A>
  void Log(Level level, const std::exception& ex, std::string_view tmpl, const A&... args) const {
    if (!IsEnabled(level)) return;
    Write(level, &ex, tmpl, {ToValue(args)...});
  }

  template <class... A> void Verbose(std::string_view t, const A&... a) const { Log(Level::Verbose, t, a...); }
  template <class... A> void Debug(std::string_view t, const A&... a) const { Log(Level::Debug, t, a...); }
  template <class... A> void Information(std::string_view t, const A&... a) const { Log(Level::Information, t, a...); }
  template <class... A> void Warning(std::string_view t, const A&... a) const { Log(Level::Warning, t, a...); }
  template <class... A> void Error(std::string_view t, const A&... a) const { Log(Level::Error, t, a...); }
  template <class... A> void Fatal(std::string_view t, const A&... a) const { Log(Level::Fatal, t, a...); }
  template <class... A> void Warning(const std::exception& e, std::string_view t, const A&... a) const { Log(Level::Warning, e, t, a...); }
  template <class... A> void Error(const std::exception& e, std::string_view t, const A&... a) const { Log(Level::Error, e, t, a...); }
  template <class... A> void Fatal(const std::exception& e, std::string_view t, const A&... a) const { Log(Level::Fatal, e, t, a...); }

 private:
  void Write(Level level, const std::exception* ex, std::string_view tmpl, std::vector<Value> values) const;

  std::string category_;
};

}  // namespace platform::logging
