#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Plexo {

class Type;

// The type accessor of a managed type (the generated GetStaticType).
using ManagedTypeGetter = Type* (*)();

// Queues a constant property path of a managed type, checked against the
// schema once the types are ready (at once when they already are).
void RegisterStaticPropertyPath(ManagedTypeGetter getter, const std::string& path);

// The registered paths whose types have been resolved, in registration order.
std::vector<std::pair<Type*, std::string>> GetStaticPropertyPaths();

} // namespace Plexo
