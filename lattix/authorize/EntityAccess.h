#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "lattix/authorize/PrivSet.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Authorize {

// What one user may do on one entity; immutable once built.
class EntityAccess : public ObjectImpl, public PrivSet {
public:
   // The union of the roles' bits and their ids, without duplicates.
   explicit EntityAccess(const std::vector<const Role*>& roles);

   const std::set<int32_t>& GetRoleIds() const { return roleIds_; }

protected:
   ~EntityAccess() override = default;

private:
   std::set<int32_t> roleIds_;
};

// No access at all, shared.
EntityAccess* GetEmptyEntityAccess();

} // namespace Authorize
} // namespace Lattix
