#include "lattix/asio/LocalAddressResolver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

#include <boost/system/system_error.hpp>

#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/asio/LocalSocketObjectAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/system/SocketAcceptorObject.h"
#include "lattix/system/StreamSocketObject.h"
#include "tests/lattix/asio/LocalTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::LocalAddressResolver;
using Lattix::System::LocalBindingInfoAsio;
using Lattix::System::SocketAcceptorObject;
using Lattix::System::SocketAddressResolver;
using Lattix::System::StreamSocketObject;

// The paths of a socket object's two bindings.
void BindingPaths(StreamSocketObject* socketObject, std::string& local, std::string& remote)
{
   const std::type_info* type = nullptr;
   Ref<BindingInfo> localBinding;
   Ref<BindingInfo> remoteBinding;
   socketObject->GetBindingInfo(type, localBinding, remoteBinding);
   local = dynamic_cast<LocalBindingInfoAsio&>(*localBinding).GetPath();
   remote = dynamic_cast<LocalBindingInfoAsio&>(*remoteBinding).GetPath();
}

TEST(LocalAddressResolver, OneSocketPerResolutionWithoutALocalPath)
{
   OvoTest::EnlistedPool pool("RS");
   const std::string path = "/tmp/ovl-none/socket";
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver(path));
   EXPECT_FALSE(resolver->IsAsyncResolve());
   resolver->Resolve();
   // A requested local binding is ignored.
   Ref<BindingInfo> requested(new LocalBindingInfoAsio(Lattix::System::MakeLocalEndpoint("/tmp/ovl-mine"), -1));
   Ref<StreamSocketObject> first;
   ASSERT_TRUE(resolver->GetNextSocket(requested.Get(), first));
   std::string local;
   std::string remote;
   BindingPaths(first.Get(), local, remote);
   EXPECT_EQ("", local);
   EXPECT_EQ(path, remote);
   EXPECT_FALSE(first->IsOpen());

   Ref<StreamSocketObject> untouched = first;
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, untouched));
   EXPECT_EQ(first.Get(), untouched.Get());

   resolver->Resolve();
   Ref<StreamSocketObject> second;
   ASSERT_TRUE(resolver->GetNextSocket(nullptr, second));
   EXPECT_NE(first.Get(), second.Get());
}

TEST(LocalAddressResolver, OneAcceptorPerResolutionWithItsPeerFactory)
{
   OvoTest::EnlistedPool pool("RA");
   const std::string path = "/tmp/ovl-none/listen";
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver(path, 1));
   resolver->Resolve();
   Ref<SocketAcceptorObject> acceptor;
   SocketAddressResolver::SocketFactory factory;
   int32_t priority = 0;
   ASSERT_TRUE(resolver->GetNextAcceptor(acceptor, factory, priority));
   EXPECT_EQ(1, priority);
   Ref<BindingInfo> binding;
   acceptor->GetBindingInfo(binding);
   EXPECT_EQ("<UNIX '" + path + "'>", binding->ToString());
   ASSERT_TRUE(static_cast<bool>(factory));
   Ref<StreamSocketObject> peer;
   factory(peer);
   Ref<StreamSocketObject> otherPeer;
   factory(otherPeer);
   ASSERT_FALSE(peer.IsNull());
   EXPECT_NE(peer.Get(), otherPeer.Get());
   std::string local;
   std::string remote;
   BindingPaths(peer.Get(), local, remote);
   EXPECT_EQ("", local);
   EXPECT_EQ("", remote);

   Ref<SocketAcceptorObject> untouched = acceptor;
   priority = 7;
   EXPECT_FALSE(resolver->GetNextAcceptor(untouched, factory, priority));
   EXPECT_EQ(acceptor.Get(), untouched.Get());
   EXPECT_EQ(7, priority);
   resolver->Resolve();
   Ref<SocketAcceptorObject> again;
   ASSERT_TRUE(resolver->GetNextAcceptor(again, factory, priority));
   EXPECT_NE(acceptor.Get(), again.Get());
}

TEST(LocalAddressResolver, PathsAbove107BytesFailWithNameTooLong)
{
   OvoTest::EnlistedPool pool("RL");
   struct Case {
      size_t length;
      bool fits;
   };
   const Case cases[] = {{107, true}, {108, false}, {200, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      std::string path = "/" + std::string(c.length - 1, 'n');
      Ref<LocalAddressResolver> resolver(new LocalAddressResolver(path, 0));
      resolver->Resolve();
      Ref<StreamSocketObject> socketObject;
      Ref<SocketAcceptorObject> acceptor;
      SocketAddressResolver::SocketFactory factory;
      int32_t priority = 0;
      if (c.fits) {
         EXPECT_TRUE(resolver->GetNextSocket(nullptr, socketObject));
         resolver->Resolve();
         EXPECT_TRUE(resolver->GetNextAcceptor(acceptor, factory, priority));
         continue;
      }
      // The failure leaves the resolver fresh: every call fails the same way.
      for (int attempt = 0; attempt < 2; ++attempt) {
         try {
            resolver->GetNextSocket(nullptr, socketObject);
            ADD_FAILURE() << "socket: no error";
         } catch (const boost::system::system_error& error) {
            EXPECT_EQ(ENAMETOOLONG, error.code().value());
         }
         try {
            resolver->GetNextAcceptor(acceptor, factory, priority);
            ADD_FAILURE() << "acceptor: no error";
         } catch (const boost::system::system_error& error) {
            EXPECT_EQ(ENAMETOOLONG, error.code().value());
         }
      }
      EXPECT_TRUE(socketObject.IsNull());
      EXPECT_TRUE(acceptor.IsNull());
      EXPECT_FALSE(static_cast<bool>(factory));
   }
}

TEST(LocalAddressResolver, AsyncResolveCompletesOnAPoolThreadAndRefreshes)
{
   OvoTest::EnlistedPool pool("RR");
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver("/tmp/ovl-none/async"));
   Ref<StreamSocketObject> socketObject;
   ASSERT_TRUE(resolver->GetNextSocket(nullptr, socketObject));
   OvoTest::Outcome<std::thread::id> completion;
   boost::system::error_code seen = boost::asio::error::fault;
   resolver->AsyncResolve([&](const boost::system::error_code& error) {
      seen = error;
      completion.Set(std::this_thread::get_id());
   });
   std::thread::id handlerThread;
   ASSERT_TRUE(completion.Wait(handlerThread));
   EXPECT_NE(std::this_thread::get_id(), handlerThread);
   EXPECT_FALSE(seen);
   Ref<StreamSocketObject> fresh;
   EXPECT_TRUE(resolver->GetNextSocket(nullptr, fresh));
}

TEST(LocalAddressResolver, DescriptionAndPoolThreadRequirement)
{
   {
      OvoTest::EnlistedPool pool("RD");
      Ref<LocalAddressResolver> resolver(new LocalAddressResolver("/tmp/ovl-x y"));
      EXPECT_TRUE(std::regex_match(resolver->ToString(), std::regex("<resolver p:0x[0-9a-f]{16}, '/tmp/ovl-x y'>")))
         << resolver->ToString();
   }
   EXPECT_THROW(Ref<LocalAddressResolver>(new LocalAddressResolver("/tmp/ovl-off")), Lattix::WrongThreadException);
   EXPECT_THROW(Ref<LocalAddressResolver>(new LocalAddressResolver("/tmp/ovl-off", 1)), Lattix::WrongThreadException);
}

} // namespace
