/*
 * Builds the tracing attributes of the process once and lets the service refer to them.
 */
#include "relay/logging/TracingHostedService.h"

#include "platform/io/Guid.h"

namespace relay {

const platform::logging::TracingResource& RelayTracingResource() {
  // Built on the first call and kept until the process exits, so the instance id stays the same
  // and the reference held by the service stays valid.
  static const platform::logging::TracingResource resource{{
      {"service.name", std::string(kTracingServiceName)},
      {"service.namespace", std::string(kTracingServiceNamespace)},
      {"service.instance.id", platform::io::Guid::NewGuid().ToString()},
      {"deployment.environment", std::string(kTracingDeploymentEnvironment)},
  }};
  return resource;
}

TracingHostedService::TracingHostedService() : resource_(RelayTracingResource()) {}

void TracingHostedService::StartAsync(std::stop_token) {}

void TracingHostedService::StopAsync(std::stop_token) {}

}  // namespace relay
