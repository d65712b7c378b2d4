/*
 * Wires the logging pipeline in one pass and returns the admin-panel buffer, which the pipeline
 * and the caller then share.
 */
#include "relay/logging/LoggingPipeline.h"

#include "platform/logging/ConsoleSink.h"
#include "platform/logging/Tracing.h"
#include "relay/logging/SessionInfoEnricher.h"

namespace relay {

using platform::logging::Level;

std::shared_ptr<AdminPanelLogBuffer> ConfigureLogging(platform::logging::Pipeline& pipeline,
                                                      LoggingPipelineOptions options) {
  pipeline.SetMinimumLevel(Level::Information);
  pipeline.AddFilter([](const platform::logging::LogEvent& event) {
    // True drops the event. The whole template has to match, so a notice with even slightly
    // different wording would still be logged.
    return event.messageTemplate == kExcludedRetryNotice;
  });
  pipeline.AddEnricher(&SessionInfoEnricher::Enrich);
  pipeline.AddEnricher(&platform::logging::EnrichWithSpan);
  pipeline.AddSink(std::make_shared<platform::logging::ConsoleSink>(options.consoleOut));
  pipeline.Override(std::string(kWebFrameworkCategoryPrefix), Level::Warning);
  auto buffer = std::make_shared<AdminPanelLogBuffer>();
  pipeline.AddSink(buffer, Level::Information);
  return buffer;
}

}  // namespace relay
