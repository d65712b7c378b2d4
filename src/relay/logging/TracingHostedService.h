#pragma once

#include <string>
#include <string_view>

#include "platform/host/HostedService.h"
#include "platform/logging/Tracing.h"

namespace relay {

inline constexpr std::string_view kTracingServiceName = "quorvin-relay";
inline constexpr std::string_view kTracingServiceNamespace = "quorvin";
inline constexpr std::string_view kTracingDeploymentEnvironment = "Production";

// "service.name", "service.namespace", "service.instance.id" (drawn once per
// process) and "deployment.environment"; no service version.
const platform::logging::TracingResource& RelayTracingResource();

// Holds the tracing resource for the host's lifetime. Spans are opened by the
// code they describe (outgoing HTTP requests) and nothing is exported, so there
// is nothing to start or flush; it is registered first so that every later
// service already runs with tracing in place.
class TracingHostedService : public platform::host::IHostedService {
 public:
  TracingHostedService();

  void StartAsync(std::stop_token cancellation) override;
  void StopAsync(std::stop_token cancellation) override;
  std::string Name() const override { return "tracing"; }

  const platform::logging::TracingResource& Resource() const { return resource_; }

 private:
  const platform::logging::TracingResource& resource_;
};

}  // namespace relay
