#pragma once

#include <stdexcept>

namespace web::routing {

// The relay thread did not serve a call handed to it (it is not running, is
// stopping, or was too busy to take it within the wait): the call never ran,
// and the route pipeline answers 503 with a Warning instead of hanging.
class RelayUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace web::routing
