/*
 * Builds the one-line text form of an Error, its code unescaped.
 */
#include "web/contract/Error.h"

namespace web::contract {

std::string Error::ToString() const { return "Error { Code = " + Code + " }"; }

}  // namespace web::contract
