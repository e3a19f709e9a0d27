#pragma once

#include <functional>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/ManagedObject.h"

namespace Plexo {

// The object browser's lookup of a served object by identifier: true when
// one exists, and then the out reference is set. Called from several request
// threads at once.
using ResolveFn = std::function<bool(const std::string& id, Lattix::Ref<ManagedObject>& out)>;

} // namespace Plexo
