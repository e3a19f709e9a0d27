#pragma once

#include <bitset>
#include <cstdint>
#include <string>

namespace Lattix {
namespace Authorize {

const size_t kPrivilegeBits = 1024;

// Privilege bits; testing a bit at or above 1024 throws std::out_of_range.
class PrivSet {
public:
   bool Test(int32_t bit) const { return bits_.test(static_cast<size_t>(bit)); }
   void Set(int32_t bit) { bits_.set(static_cast<size_t>(bit)); }
   void Merge(const PrivSet& other) { bits_ |= other.bits_; }
   bool None() const { return bits_.none(); }

private:
   std::bitset<kPrivilegeBits> bits_;
};

struct Role {
   int32_t id;
   PrivSet privileges;
};

struct PrivilegeDef {
   std::string id;
   int32_t bit;    // 0 to 1023
   bool onParent;  // must also be held on the entity's parent
};

// Held by everybody.
extern const char kAnonymousPrivilege[];

} // namespace Authorize
} // namespace Lattix
