/*
 * Builds log events and passes them through a process-wide pipeline to the sinks. Logger::Write
 * pairs values with hole names, then Pipeline::Write checks the level, enriches, filters and
 * emits, all on the calling thread. Settings live in a Config that is replaced as a whole on each
 * change. A write works on the snapshot it took at its start, which also keeps that snapshot's
 * sinks alive until it ends.
 */
#include "platform/logging/Logger.h"

#include <algorithm>

namespace platform::logging {

struct Pipeline::Config {
  Level minimum = Level::Information;
  std::vector<std::pair<std::string, Level>> overrides;
  std::vector<std::pair<std::shared_ptr<ISink>, Level>> sinks;
  std::vector<Filter> filters;
  std::vector<Enricher> enrichers;
};

Pipeline::Pipeline() : config_(std::make_shared<Config>()) {}

Pipeline& Pipeline::Instance() {
  static Pipeline instance;
  return instance;
}

std::shared_ptr<const Pipeline::Config> Pipeline::Snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Configuration is copied on change, so a write only holds the lock for the
// pointer copy and never while a sink runs.
void Pipeline::Update(const std::function<void(Config&)>& change) {
  // Held for the whole read, copy and replace, so two concurrent changes cannot lose one another.
  // The change callback must not call back into the pipeline, as this mutex is not recursive. If
  // it throws, the old configuration stays in place.
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Config>(*config_);
  change(*next);
  config_ = std::move(next);
}

void Pipeline::SetMinimumLevel(Level level) {
  Update([&](Config& c) { c.minimum = level; });
}
void Pipeline::Override(std::string prefix, Level level) {
  Update([&](Config& c) { c.overrides.emplace_back(std::move(prefix), level); });
}
void Pipeline::AddSink(std::shared_ptr<ISink> sink, Level minimum) {
  Update([&](Config& c) { c.sinks.emplace_back(std::move(sink), minimum); });
}
// Matches by pointer identity and removes each registration of that sink. A write that already
// holds an older snapshot may still emit to it after this returns.
void Pipeline::RemoveSink(const std::shared_ptr<ISink>& sink) {
  Update([&](Config& c) {
    std::erase_if(c.sinks, [&](const auto& s) { return s.first == sink; });
  });
}
void Pipeline::AddFilter(Filter filter) {
  Update([&](Config& c) { c.filters.push_back(std::move(filter)); });
}
void Pipeline::AddEnricher(Enricher enricher) {
  Update([&](Config& c) { c.enrichers.push_back(std::move(enricher)); });
}
void Pipeline::Reset() {
  std::lock_guard lock(mutex_);
  config_ = std::make_shared<Config>();
}

namespace {
// Takes config as auto because Config is a private type that this free function cannot name.
Level MinimumFor(const auto& config, std::string_view category) {
  Level level = config.minimum;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : config.overrides) {
    // The dot test keeps matches on whole name segments: App covers App.Db but not Apple.
    const bool match = category == prefix ||
                       (category.size() > prefix.size() && category.starts_with(prefix) &&
                        category[prefix.size()] == '.');
    // The longest matching prefix wins whatever the order of registration: with App at Warning and
    // App.Db at Debug, App.Db.Pool gets Debug. The >= lets a later override of the same prefix
    // replace an earlier one.
    if (match && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}
}  // namespace

bool Pipeline::IsEnabled(Level level, std::string_view category) const {
  auto config = Snapshot();
  return level >= MinimumFor(*config, category);
}

void Pipeline::Write(LogEvent event) const {
  auto config = Snapshot();
  // Checked here as well as in Logger::Log, because Write is public and the settings may have
  // changed in between.
  if (event.level < MinimumFor(*config, event.category)) return;
  // Enrichers run before filters, so a filter can decide on the properties they add.
  for (const auto& enrich : config->enrichers) enrich(event);
  for (const auto& filter : config->filters) {
    if (filter(event)) return;
  }
  for (const auto& [sink, minimum] : config->sinks) {
    if (event.level < minimum) continue;
    try {
      sink->Emit(event);
    } catch (...) {
      // A failing sink must never take the logging thread down.
    }
  }
}

std::string ExceptionText(const std::exception& e) {
  std::string text = e.what();
  try {
    // Does nothing when e carries no nested exception. Otherwise the inner one is caught below and
    // appended recursively, outermost message first.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += "\n ---> " + ExceptionText(inner);
  } catch (...) {
    text += "\n ---> unknown exception";
  }
  return text;
}

void Logger::Write(Level level, const std::exception* ex, std::string_view tmpl,
                   std::vector<Value> values) const {
  LogEvent event;
  event.timestamp = std::chrono::system_clock::now();
  event.level = level;
  event.category = category_;
  event.messageTemplate = std::string(tmpl);
  const auto names = HoleNames(tmpl);
  event.properties.reserve(values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values beyond the last hole are kept under their index: three values for {User} did {Action}
    // become User, Action and __2.
    std::string name = i < names.size() ? std::string(names[i]) : "__" + std::to_string(i);
    event.properties.push_back({std::move(name), std::move(values[i])});
  }
  // Added after the template's values, so a hole that is itself named SourceContext still renders
  // its own argument.
  if (!category_.empty()) event.properties.push_back({"SourceContext", category_});
  if (ex) event.exception = ExceptionText(*ex);
  Pipeline::Instance().Write(std::move(event));
}

}  // namespace platform::logging
