#include "lattix/main/LogTyped.h"
#include "lattix/asio/LocalAcceptorObjectAsio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::LocalAcceptorObjectAsio;
using Lattix::System::MakeLocalEndpoint;

Ref<LocalAcceptorObjectAsio> Listen(boost::asio::io_context& ioContext, const std::string& path, int32_t worldAccess)
{
   Ref<LocalAcceptorObjectAsio> acceptor(new LocalAcceptorObjectAsio(ioContext, MakeLocalEndpoint(path), worldAccess));
   acceptor->Open();
   acceptor->BindAndListen();
   return acceptor;
}

TEST(LocalAcceptorObjectAsio, WorldAccessOpensTheFileElseTheUmaskRules)
{
   OvoTest::EnlistedPool pool("AM");
   OvoTest::ShortTempDir directory;
   struct Case {
      const char* name;
      mode_t umask;
      int32_t worldAccess;
      int mode;
   };
   const Case cases[] = {
      {"umask 022", 022, 0, 0755},
      {"umask 077", 077, 0, 0700},
      {"world access, umask 077", 077, 1, 0777},
      {"world access, umask 022", 022, 1, 0777},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = directory.File("m");
      OvoTest::ScopedUmask mask(c.umask);
      Ref<LocalAcceptorObjectAsio> acceptor = Listen(pool.IoContext(), path, c.worldAccess);
      EXPECT_EQ(c.mode, OvoTest::SocketFileMode(path));
      acceptor->Close();
   }
}

TEST(LocalAcceptorObjectAsio, CloseRemovesItsFileOnce)
{
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   OvoTest::EnlistedPool pool("AC");
   OvoTest::ShortTempDir directory;
   const std::string path = directory.File("c");
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(pool.IoContext(), path, 0);
   ASSERT_NE(-1, OvoTest::SocketFileMode(path));
   {
      OvoTest::CapturedLog log;
      acceptor->Close();
      EXPECT_FALSE(OvoTest::Exists(path));
      EXPECT_NE(std::string::npos, log.Text().find("unlink file; <acceptor p:0x")) << log.Text();
   }
   // Whatever is at the path later is not the closed acceptor's.
   Ref<LocalAcceptorObjectAsio> successor = Listen(pool.IoContext(), path, 0);
   {
      OvoTest::CapturedLog log;
      acceptor->Close();
      EXPECT_NE(-1, OvoTest::SocketFileMode(path));
      // The pool's threads may still be announcing themselves.
      EXPECT_EQ(std::string::npos, log.Text().find("unlink")) << log.Text();
   }
   // The description keeps the configured path after the close.
   std::regex description("<acceptor p:0x[0-9a-f]{16}, h:-1, <UNIX '" + path + "'>>");
   EXPECT_TRUE(std::regex_match(acceptor->ToString(), description)) << acceptor->ToString();
   successor->Close();
   EXPECT_FALSE(OvoTest::Exists(path));
}

TEST(LocalAcceptorObjectAsio, AFileLeftBehindMakesTheNextBindFail)
{
   OvoTest::EnlistedPool pool("AL");
   OvoTest::ShortTempDir directory;
   const std::string path = directory.File("l");
   // Destroyed without Close: the file stays.
   Listen(pool.IoContext(), path, 0);
   ASSERT_NE(-1, OvoTest::SocketFileMode(path));
   Ref<LocalAcceptorObjectAsio> next(new LocalAcceptorObjectAsio(pool.IoContext(), MakeLocalEndpoint(path), 0));
   next->Open();
   try {
      next->BindAndListen();
      ADD_FAILURE() << "bound over a file left behind";
   } catch (const boost::system::system_error& error) {
      EXPECT_EQ(boost::asio::error::address_in_use, error.code());
   }
   // The failed acceptor is not bound: its close leaves the file alone.
   next->Close();
   EXPECT_NE(-1, OvoTest::SocketFileMode(path));
}

TEST(LocalAcceptorObjectAsio, FailedChmodThrowsAndLeavesTheAcceptorListening)
{
   OvoTest::EnlistedPool pool("AH");
   // An abstract name has no file to change.
   const std::string name = std::string("\0ovl-chmod-", 11) + std::to_string(getpid());
   Ref<LocalAcceptorObjectAsio> acceptor(new LocalAcceptorObjectAsio(pool.IoContext(), MakeLocalEndpoint(name), 1));
   acceptor->Open();
   try {
      acceptor->BindAndListen();
      ADD_FAILURE() << "no error";
   } catch (const Lattix::SystemException& error) {
      EXPECT_EQ(ENOENT, error.GetErrorCode());
   }
   // Still listening: a second bind of the name is refused.
   Ref<LocalAcceptorObjectAsio> other(new LocalAcceptorObjectAsio(pool.IoContext(), MakeLocalEndpoint(name), 0));
   other->Open();
   EXPECT_THROW(other->BindAndListen(), boost::system::system_error);
   other->Close();
   acceptor->Close();
}

} // namespace
