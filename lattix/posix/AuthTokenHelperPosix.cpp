/*
 * Looks up one user in the password database by name or id and keeps the result together with the
 * memory its strings point into. Both constructors differ only in the lookup they pass to Fill.
 */
#include "lattix/posix/AuthTokenHelperPosix.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "lattix/main/Exception.h"

namespace Lattix {
namespace System {

namespace {

size_t PasswordBufferSize()
{
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   return size == -1 ? 8192 : static_cast<size_t>(size);
}

} // namespace

template <class Lookup>
void AuthTokenHelperPosix::Fill(Lookup lookup)
{
   // The lookup leaves pointers into this buffer in entry_, so the buffer must not be resized or
   // replaced afterwards.
   buffer_.resize(PasswordBufferSize());
   std::memset(&entry_, 0, sizeof entry_);
   struct passwd* found = nullptr;
   int error = lookup(&entry_, buffer_.data(), buffer_.size(), &found);
   if (error != 0) {
      throw SystemException(error);
   }
   // The lookup returns 0 with a null result for an unknown user, so that case needs its own test.
   if (found == nullptr) {
      throw SystemException(ENOENT);
   }
}

AuthTokenHelperPosix::AuthTokenHelperPosix(const std::string& userName)
{
   Fill([&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
      return getpwnam_r(userName.c_str(), entry, buffer, size, found);
   });
}

AuthTokenHelperPosix::AuthTokenHelperPosix(uid_t userId)
{
   Fill([&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
      return getpwuid_r(userId, entry, buffer, size, found);
   });
}

void CreateTokenForUser(const std::string& userName, Ref<AuthTokenHelper>& token)
{
   token = nullptr;
   try {
      token = new AuthTokenHelperPosix(userName);
   } catch (const Exception&) {
      token = nullptr;
   }
}

} // namespace System
} // namespace Lattix
