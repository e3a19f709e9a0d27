/*
 * Builds a TCP binding from each sample endpoint and checks the address text, the port, the
 * description made from both, and that the binding's kind is the interface type rather than its
 * own class.
 */
#include "lattix/asio/TCPBindingInfoAsio.h"

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Ref.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(TCPBindingInfoAsio, NamesItsEndpoint)
{
   struct Case {
      tcp::endpoint endpoint;
      std::string address;
      int port;
   };
   // The scope name lo is turned into an interface index and back, so that row needs an interface
   // of that name.
   const Case cases[] = {
      {tcp::endpoint(make_address("10.0.0.5"), 8182), "10.0.0.5", 8182},
      {tcp::endpoint(make_address("::1"), 443), "::1", 443},
      {tcp::endpoint(make_address("fe80::1%lo"), 65535), "fe80::1%lo", 65535},
      {tcp::endpoint(), "0.0.0.0", 0},
   };
   for (const Case& c : cases) {
      Lattix::Ref<Lattix::System::TCPBindingInfoAsio> binding(new Lattix::System::TCPBindingInfoAsio(c.endpoint));
      EXPECT_EQ(c.address, binding->GetAddress());
      EXPECT_EQ(c.port, binding->GetPort());
      EXPECT_EQ("<TCP '" + c.address + " : " + std::to_string(c.port) + "'>", binding->ToString());
      EXPECT_TRUE(binding->GetBindingKind() == typeid(Lattix::System::TCPBindingInfo));
   }
}

} // namespace
