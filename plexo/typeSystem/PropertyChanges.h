#pragma once

#include <deque>
#include <string>

namespace Plexo {

// The result of a property diff: paths present in the new value only, in
// the old value only, and paths whose value changed.
struct PropertyChanges {
   std::deque<std::string> added;
   std::deque<std::string> removed;
   std::deque<std::string> modified;
};

} // namespace Plexo
