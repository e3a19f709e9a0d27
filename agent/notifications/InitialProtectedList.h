#pragma once

#include <string>
#include <vector>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// A datastore whose lock the master took, with the VMs of its protected list
// in entry order.
class InitialProtectedList : public Lattix::ObjectImpl {
public:
   InitialProtectedList(const std::string& datastore, const std::vector<std::string>& vms)
      : datastore(datastore), vms(vms)
   {
   }

   std::string datastore;
   std::vector<std::string> vms;
};

} // namespace Notifications
} // namespace Ivex
