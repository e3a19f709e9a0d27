#pragma once

#include <cstdint>
#include <string>

namespace Plexo {

class Any;
class DataPropertyImpl;
class Type;

namespace Detail {

// The selector at the position over arrays of the element type: a key picks
// the data object whose text or reference "key" equals it, the reference
// with that id or the equal text; an integer picks the data object whose
// integer "key" equals it or the equal integer. Any other pairing, and
// malformed selector text, throws the InvalidProperty fault. Answers the
// data objects' key property, else null.
const DataPropertyImpl* CheckSelector(const Type* elementType, const std::string& path, int64_t position);

// The index of the first element of the array that the selector picks, -1
// when none does; the checks of CheckSelector first.
int32_t FindSelectedElement(const Any* array, const Type* elementType, const std::string& path, int64_t position);

} // namespace Detail
} // namespace Plexo
