#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/system/Impersonator.h"

namespace Lattix {
namespace System {

// Changes the ids of the calling thread only, through the raw system calls:
// other threads keep their identity, group list and the process's environment.
class ImpersonatorPosix : public Impersonator, public ObjectImpl {
public:
   ImpersonatorPosix() = default;

   // Errors throw SystemException; a switch that fails part-way is rolled back.
   bool Impersonate(const std::string& userName, AuthTokenHelper* token) override;
   bool RevertToSelf() override;
   std::string GetCurrentUserName() override;

protected:
   ~ImpersonatorPosix() override = default;
};

} // namespace System
} // namespace Lattix
