#include "lattix/asio/LocalBindingInfoAsio.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/posix/AuthTokenHelperPosix.h"
#include "lattix/system/AuthTokenHelper.h"

namespace {

using Lattix::Ref;
using Lattix::System::AuthTokenHelper;
using Lattix::System::LocalBindingInfoAsio;
using Lattix::System::MakeLocalEndpoint;
using Endpoint = LocalBindingInfoAsio::Endpoint;

TEST(LocalBindingInfoAsio, EndpointsHoldPathsOfUpTo107Bytes)
{
   struct Case {
      const char* name;
      std::string path;
      bool fits;
   };
   const Case cases[] = {
      {"empty", "", true},
      {"107 bytes", "/" + std::string(106, 'a'), true},
      {"108 bytes", "/" + std::string(107, 'a'), false},
      {"abstract name", std::string("\0name", 5), true},
      {"abstract 108 bytes", std::string(1, '\0') + std::string(107, 'a'), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.fits) {
         try {
            MakeLocalEndpoint(c.path);
            ADD_FAILURE() << "no error";
         } catch (const boost::system::system_error& error) {
            EXPECT_EQ(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), error.code());
         }
         continue;
      }
      Endpoint endpoint = MakeLocalEndpoint(c.path);
      // The family field and the path bytes, no terminating NUL.
      EXPECT_EQ(2 + c.path.size(), endpoint.size());
      EXPECT_EQ(AF_UNIX, endpoint.data()->sa_family);
      Ref<LocalBindingInfoAsio> binding(new LocalBindingInfoAsio(endpoint, -1));
      EXPECT_EQ(c.path, binding->GetPath());
   }
}

TEST(LocalBindingInfoAsio, DescriptionPrintsThePathUnescaped)
{
   const std::string path = "/tmp/a 'b'\\c";
   Ref<LocalBindingInfoAsio> binding(new LocalBindingInfoAsio(MakeLocalEndpoint(path), -1));
   EXPECT_EQ("<UNIX '/tmp/a 'b'\\c'>", binding->ToString());
   Ref<LocalBindingInfoAsio> empty(new LocalBindingInfoAsio(Endpoint(), -1));
   EXPECT_EQ("<UNIX ''>", empty->ToString());
   EXPECT_TRUE(binding->GetBindingKind() == typeid(Lattix::System::NamedPipeBindingInfo));
}

TEST(LocalBindingInfoAsio, UserIdGivesTheAccountAndItsIdentity)
{
   struct passwd* nobody = getpwnam("nobody");
   ASSERT_NE(nullptr, nobody);
   struct Case {
      const char* name;
      int32_t userId;
      const char* userName;
   };
   const Case cases[] = {
      {"no user id", -1, ""},
      {"root", 0, "root"},
      {"nobody", static_cast<int32_t>(nobody->pw_uid), "nobody"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<LocalBindingInfoAsio> binding(new LocalBindingInfoAsio(MakeLocalEndpoint("/tmp/x"), c.userId));
      EXPECT_EQ(c.userName, binding->GetUserName());
      // Whatever the reference held before is replaced.
      Ref<AuthTokenHelper> token(new Lattix::System::AuthTokenHelperPosix(static_cast<uid_t>(0)));
      binding->GetAuthToken(token);
      if (c.userId == -1) {
         EXPECT_TRUE(token.IsNull());
         continue;
      }
      ASSERT_FALSE(token.IsNull());
      EXPECT_EQ(static_cast<uid_t>(c.userId), token->GetPasswordEntry().pw_uid);
      EXPECT_STREQ(c.userName, token->GetPasswordEntry().pw_name);
   }
}

TEST(LocalBindingInfoAsio, UnknownUserIdThrowsNoSuchEntry)
{
   // Far above the ids this system hands out.
   const int32_t unknown = 0x7ffffff0;
   ASSERT_EQ(nullptr, getpwuid(static_cast<uid_t>(unknown)));
   Ref<LocalBindingInfoAsio> binding(new LocalBindingInfoAsio(MakeLocalEndpoint("/tmp/x"), unknown));
   try {
      binding->GetUserName();
      ADD_FAILURE() << "no error";
   } catch (const Lattix::SystemException& error) {
      EXPECT_EQ(ENOENT, error.GetErrorCode());
   }
   Ref<AuthTokenHelper> token;
   EXPECT_THROW(binding->GetAuthToken(token), Lattix::SystemException);
   EXPECT_TRUE(token.IsNull());
}

} // namespace
