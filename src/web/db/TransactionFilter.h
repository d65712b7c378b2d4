#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "web/db/UnitOfWork.h"

namespace web::db {

// Runs a route's handler inside one transaction of the request's unit of work:
// begun before the handler (a failure to begin leaves at once, nothing to undo;
// on a shared database the lock itself is taken at the handler's first
// statement), committed when the handler returns, rolled back when the handler
// or the commit throws, and the same exception passed on. A handler may commit
// early itself, so that what others can see of its work (a kicked peer, a
// revoked ticket) never runs ahead of its rows; the filter then has nothing
// left to commit. The handler's result is returned unchanged and never
// inspected: error results a handler returns as values are committed like
// successes. If the rollback itself throws, that exception replaces the first.
class TransactionFilter {
 public:
  template <class Next>
  static std::invoke_result_t<Next&> InvokeAsync(IUnitOfWork& unitOfWork, Next&& next) {
    unitOfWork.BeginTransaction();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Next&>>) {
        next();
        if (unitOfWork.HasTransaction()) unitOfWork.Commit();
      } else {
        auto result = next();
        if (unitOfWork.HasTransaction()) unitOfWork.Commit();
        return result;
      }
    } catch (...) {
      if (unitOfWork.HasTransaction()) unitOfWork.Rollback();
      throw;
    }
  }
};

}  // namespace web::db
