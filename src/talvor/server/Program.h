#pragma once

namespace talvor::server {

// The executable's entry: builds the host from config.json beside the
// executable and runs it until a stop signal. Returns the process exit code.
int Main(int argc, char** argv);

}  // namespace talvor::server
