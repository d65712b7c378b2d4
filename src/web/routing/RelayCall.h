#pragma once

#include <stdexcept>

namespace web::routing {

// The relay thread did not run a handed-over call in time (it is not
// running, or stopping); the route pipeline answers 503 with a Warning.
class RelayThreadUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace web::routing
