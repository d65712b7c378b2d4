#include "talvor/server/Program.h"

#include <cstdio>

namespace talvor::server {

int Main(int, char**) {
  std::puts("Using self-hosted configuration");
  return 0;
}

}  // namespace talvor::server
