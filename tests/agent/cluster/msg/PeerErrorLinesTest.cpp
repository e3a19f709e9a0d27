#include "agent/cluster/msg/MsgLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/PeerTransportTestSupport.h"

namespace {

// Refused connections from three times as many addresses as the throttle keeps,
// each past its level: a listed address's first lines still pass with a count of
// their own, in any form its connection gives it, while a stranger's new address
// only shares the others' count.
TEST(PeerErrorLinesTest, AListedAddressKeepsItsLinesWhileStrangersFillTheThrottle)
{
   OvoTest::StartPeerTransportApp();
   MsgLib::Initialize(false);
   MsgLib::SetMemberAddresses({"198.51.100.7", "2001:db8::7"});
   for (int source = 0; source < 3072; ++source) {
      const std::string address = "10." + std::to_string(source / 256) + "." + std::to_string(source % 256) + ".1";
      for (int line = 0; line < 10; ++line) {
         std::string prefix;
         MsgLib::ShouldLogPeerError(address, "connect", prefix);
      }
   }
   for (const std::string member : {"198.51.100.7", "::ffff:198.51.100.7", "2001:db8:0::7", "2001:db8::7%eth0"}) {
      std::string prefix;
      EXPECT_TRUE(MsgLib::ShouldLogPeerError(member, "connect", prefix)) << member;
      EXPECT_EQ(prefix, "") << member;
   }
   std::string prefix;
   bool logged = MsgLib::ShouldLogPeerError("10.200.0.1", "connect", prefix);
   EXPECT_TRUE(!logged || prefix.find("among others") != std::string::npos) << prefix;

   MsgLib::SetMemberAddresses({});
   MsgLib::Initialize(false);
}

} // namespace
