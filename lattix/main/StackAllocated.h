#pragma once

#include <cstddef>

namespace Lattix {

// Marks a class whose objects live on the stack only.
class StackAllocated {
public:
   static void* operator new(size_t) = delete;
   static void* operator new[](size_t) = delete;

protected:
   StackAllocated() = default;
   ~StackAllocated() = default;
};

} // namespace Lattix
