#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/AuthTokenHelper.h"

namespace Lattix {
namespace System {

// A copy of one user's password-database entry; its strings live in buffer_.
class AuthTokenHelperPosix : public AuthTokenHelper, public ObjectImpl {
public:
   // Lookup errors throw SystemException with the error; no such user: ENOENT.
   explicit AuthTokenHelperPosix(const std::string& userName);
   explicit AuthTokenHelperPosix(uid_t userId);

   const struct passwd& GetPasswordEntry() const override { return entry_; }

protected:
   ~AuthTokenHelperPosix() override = default;

private:
   template <class Lookup>
   void Fill(Lookup lookup);

   std::vector<char> buffer_;
   struct passwd entry_;
};

// Any framework exception leaves token null.
void CreateTokenForUser(const std::string& userName, Ref<AuthTokenHelper>& token);

} // namespace System
} // namespace Lattix
