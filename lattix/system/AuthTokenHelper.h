#pragma once

#include <pwd.h>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// An authentication token: one user's password-database entry.
class AuthTokenHelper : public virtual Object {
public:
   virtual const struct passwd& GetPasswordEntry() const = 0;
   // Always false (one answer for every token).
   virtual bool IsTokenPreferred();
};

} // namespace System
} // namespace Lattix
