#pragma once

#include <cstdint>

#include "lattix/main/Ref.h"

namespace Plexo {

class Any;
class Type;

// Example values of the method form stop at this depth.
const int32_t SAMPLE_VALUE_DEPTH_LIMIT = 11;

// An example value of a type, made at a depth (callers start with 0); none at
// the depth limit, which ends the recursion on types that contain themselves.
// Optional fields of data objects are filled only above depth 4.
Lattix::Ref<Any> MakeSampleValue(Type* type, int32_t depth);

} // namespace Plexo
