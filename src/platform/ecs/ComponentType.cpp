/*
 * Makes readable text for C++ types and entity handles.
 */
#include "platform/ecs/ComponentType.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/ecs/Entity.h"

namespace platform::ecs {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = (status == 0 && demangled) ? demangled.get() : type.name();
  // Only the part before the first '<' is searched for "::", so a "::" inside template arguments
  // cannot cut the name there.
  auto lt = full.find('<');
  auto head = full.substr(0, lt);
  auto colon = head.rfind("::");
  if (colon != std::string::npos) head = head.substr(colon + 2);
  return lt == std::string::npos ? head : head + full.substr(lt);
}

std::string Entity::ToString() const {
  if (IsNull()) return "Entity[null]";
  return "Entity[" + std::to_string(index) + ":" + std::to_string(generation) + "]";
}

}  // namespace platform::ecs
