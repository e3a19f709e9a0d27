#pragma once

#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

class AuthTokenHelper;

// Switches the calling thread's effective identity to a user and back to root.
class Impersonator : public virtual Object {
public:
   // A null token is looked up by userName.
   virtual bool Impersonate(const std::string& userName, AuthTokenHelper* token) = 0;
   virtual bool RevertToSelf() = 0;
   virtual std::string GetCurrentUserName() = 0;
};

} // namespace System
} // namespace Lattix
