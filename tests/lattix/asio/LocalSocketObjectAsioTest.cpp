#include "lattix/main/LogTyped.h"
#include "lattix/asio/LocalSocketObjectAsio.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/LocalAcceptorObjectAsio.h"
#include "lattix/asio/LocalBindingInfoAsio.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::LocalAcceptorObjectAsio;
using Lattix::System::LocalBindingInfoAsio;
using Lattix::System::LocalSocketObjectAsio;
using Lattix::System::MakeLocalEndpoint;
using Lattix::System::NamedPipeBindingInfo;
using Endpoint = LocalBindingInfoAsio::Endpoint;
using OvoTest::Completion;

// A listening acceptor at a path in a short directory, and connections to it.
class LocalConnection {
public:
   explicit LocalConnection(boost::asio::io_context& ioContext)
      : ioContext_(ioContext),
        path_(directory_.File("sock")),
        acceptor_(new LocalAcceptorObjectAsio(ioContext, MakeLocalEndpoint(path_), 0))
   {
      acceptor_->Open();
      acceptor_->BindAndListen();
   }
   ~LocalConnection() { acceptor_->Close(); }

   const std::string& Path() const { return path_; }

   Ref<LocalSocketObjectAsio> MakeClient()
   {
      return new LocalSocketObjectAsio(ioContext_, Endpoint(), MakeLocalEndpoint(path_));
   }

   void Connect(Ref<LocalSocketObjectAsio>& client, Ref<LocalSocketObjectAsio>& accepted)
   {
      accepted = new LocalSocketObjectAsio(ioContext_, Endpoint(), Endpoint());
      client = MakeClient();
      Completion acceptDone;
      Completion connectDone;
      acceptor_->AsyncAccept(accepted.Get(), acceptDone.WaitHandler());
      client->AsyncConnect(connectDone.WaitHandler());
      ASSERT_TRUE(acceptDone.Wait());
      ASSERT_TRUE(connectDone.Wait());
      ASSERT_FALSE(acceptDone.error) << acceptDone.error.message();
      ASSERT_FALSE(connectDone.error) << connectDone.error.message();
   }

private:
   boost::asio::io_context& ioContext_;
   OvoTest::ShortTempDir directory_;
   std::string path_;
   Ref<LocalAcceptorObjectAsio> acceptor_;
};

struct Bindings {
   bool named = false;
   std::string localPath;
   int32_t localUser = 0;
   std::string remotePath;
   int32_t remoteUser = 0;
   std::string remoteUserName;
};

Bindings BindingsOf(LocalSocketObjectAsio* socketObject)
{
   const std::type_info* type = nullptr;
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   socketObject->GetBindingInfo(type, local, remote);
   LocalBindingInfoAsio& localInfo = dynamic_cast<LocalBindingInfoAsio&>(*local);
   LocalBindingInfoAsio& remoteInfo = dynamic_cast<LocalBindingInfoAsio&>(*remote);
   return Bindings{type != nullptr && *type == typeid(NamedPipeBindingInfo),
                   localInfo.GetPath(),
                   localInfo.GetUserId(),
                   remoteInfo.GetPath(),
                   remoteInfo.GetUserId(),
                   remoteInfo.GetUserName()};
}

TEST(LocalSocketObjectAsio, BindingsCarryThePathsAndOnlyThePeerUser)
{
   OvoTest::EnlistedPool pool("OB");
   LocalConnection connection(pool.IoContext());
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> accepted;
   connection.Connect(client, accepted);

   const int32_t self = static_cast<int32_t>(geteuid());
   const std::string selfName = getpwuid(geteuid())->pw_name;
   struct Case {
      const char* name;
      LocalSocketObjectAsio* socketObject;
      std::string localPath;
      std::string remotePath;
   };
   const Case cases[] = {
      // An unnamed client: no path of its own.
      {"client", client.Get(), "", connection.Path()},
      {"accepted", accepted.Get(), connection.Path(), ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bindings seen = BindingsOf(c.socketObject);
      EXPECT_TRUE(seen.named);
      EXPECT_EQ(c.localPath, seen.localPath);
      EXPECT_EQ(-1, seen.localUser);
      EXPECT_EQ(c.remotePath, seen.remotePath);
      EXPECT_EQ(self, seen.remoteUser);
      EXPECT_EQ(selfName, seen.remoteUserName);
      Ref<BindingInfo> local;
      Ref<BindingInfo> remote;
      EXPECT_TRUE(c.socketObject->TakeIfType(typeid(NamedPipeBindingInfo), local, remote));
      EXPECT_FALSE(c.socketObject->TakeIfType(typeid(Lattix::System::TCPBindingInfo), local, remote));
   }

   // The separator stands even with an empty local path.
   std::regex description("<io_obj p:0x[0-9a-f]{16}, h:[0-9]+, <UNIX ''>, <UNIX '" + connection.Path() + "'>>");
   EXPECT_TRUE(std::regex_match(client->ToString(), description)) << client->ToString();

   // Closed: the endpoints stay, the peer credentials are gone.
   client->Close();
   Bindings closed = BindingsOf(client.Get());
   EXPECT_EQ(connection.Path(), closed.remotePath);
   EXPECT_EQ(-1, closed.remoteUser);
   EXPECT_EQ("", closed.remoteUserName);
   accepted->Close();
}

TEST(LocalSocketObjectAsio, CloseLogsOnlyRealShutdownFailures)
{
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   OvoTest::EnlistedPool pool("OC");
   LocalConnection connection(pool.IoContext());
   {
      // Never opened: EBADF, logged at info; the close goes on.
      Ref<LocalSocketObjectAsio> unopened = connection.MakeClient();
      OvoTest::CapturedLog log;
      unopened->Close();
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("shutdown; <io_obj p:0x")) << text;
      EXPECT_NE(std::string::npos, text.find("Failed to shutdown socket; <io_obj p:0x")) << text;
      EXPECT_NE(std::string::npos, text.find(", h:-1, ")) << text;
      EXPECT_EQ(std::string::npos, text.find("Failed to close")) << text;
   }
   {
      // Open, never connected: ENOTCONN, nothing to report.
      Ref<LocalSocketObjectAsio> opened = connection.MakeClient();
      opened->Open();
      OvoTest::CapturedLog log;
      opened->Close();
      EXPECT_EQ(std::string::npos, log.Text().find("Failed to")) << log.Text();
      EXPECT_FALSE(opened->IsOpen());
   }
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> accepted;
   connection.Connect(client, accepted);
   OvoTest::CapturedLog log;
   client->Close();
   EXPECT_EQ(std::string::npos, log.Text().find("Failed to")) << log.Text();
   // The peer sees the end of the stream.
   char byte = 0;
   try {
      accepted->ReadSome(boost::asio::buffer(&byte, 1));
      ADD_FAILURE() << "no end of stream";
   } catch (const boost::system::system_error& error) {
      EXPECT_EQ(boost::asio::error::eof, error.code());
   }
   accepted->Close();
}

TEST(LocalSocketObjectAsio, CloseCancelsAPendingReceive)
{
   OvoTest::EnlistedPool pool("OR");
   LocalConnection connection(pool.IoContext());
   for (int round = 0; round < 20; ++round) {
      Ref<LocalSocketObjectAsio> reader;
      Ref<LocalSocketObjectAsio> writer;
      connection.Connect(reader, writer);
      char byte = 0;
      Completion pending;
      reader->AsyncReadSome(boost::asio::buffer(&byte, 1), pending.IoHandler());
      reader->Close();
      ASSERT_TRUE(pending.Wait());
      // Not an end of stream: the close was ours.
      EXPECT_EQ(boost::asio::error::operation_aborted, pending.error) << pending.error.message();
      writer->Close();
   }
}

} // namespace
