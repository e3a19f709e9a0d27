#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "lattix/authorize/PrivSet.h"

namespace Lattix {
namespace Authorize {

// Privileges and roles by id; guarded by the manager's lock.
struct PrivilegeTable {
   std::unordered_map<std::string, PrivilegeDef> privileges;
   std::map<std::string, PrivilegeDef> orderedPrivileges;
   std::map<int32_t, Role> roles;

   void AddPrivilege(const PrivilegeDef& privilege)
   {
      privileges[privilege.id] = privilege;
      orderedPrivileges[privilege.id] = privilege;
   }
   void AddRole(const Role& role) { roles[role.id] = role; }
};

} // namespace Authorize
} // namespace Lattix
