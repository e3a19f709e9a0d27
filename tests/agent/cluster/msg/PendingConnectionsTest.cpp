#include "agent/cluster/msg/PendingConnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/msg/MsgFrameReader.h"
#include "lattix/main/Exception.h"
#include "tests/support/PeerTransportTestSupport.h"

namespace {

using MsgLib::MsgFrameReader;
using MsgLib::PendingConnections;

// What happens to the table, in order: a connection admitted from an address, its first
// bytes, or its leaving (registered, verified or closed).
struct Step {
   enum Kind { kAdmit, kSpeak, kLeave } kind;
   std::string address;  // kAdmit
   size_t connection;    // kSpeak, kLeave: by the order of admission
};

Step Admit(const std::string& address) { return {Step::kAdmit, address, 0}; }
Step Speak(size_t connection) { return {Step::kSpeak, "", connection}; }
Step Leave(size_t connection) { return {Step::kLeave, "", connection}; }

// Which connection a newcomer pushes out: at its address's bound one of its own address,
// at the bound in all one of the address that holds the most, so that a stranger with
// many addresses cannot push out a member that holds one; the oldest that has sent
// nothing, else the oldest.
TEST(PendingConnectionsTest, ANewcomerOverABoundClosesTheOldestQuietOneOfTheAddressHoldingMost)
{
   struct Case {
      const char* name;
      size_t maxTotal;
      size_t perAddress;
      std::vector<Step> steps;
      std::set<size_t> closed;
   };
   const std::string member = "192.0.2.1";
   const std::string a = "198.18.0.1";
   const std::string b = "198.18.0.2";
   const Case cases[] = {
      {"within the bounds nothing is closed", 4, 2, {Admit(member), Admit(a), Admit(a), Admit(b)}, {}},
      {"per address: that address's oldest", 10, 2, {Admit(a), Admit(b), Admit(a), Admit(a)}, {0}},
      {"in all: the member is left, the address holding most gives its oldest",
       4,
       16,
       {Admit(member), Admit(a), Admit(a), Admit(b), Admit(b), Admit(b)},
       {1, 3}},
      {"in all: many addresses each holding more than the member",
       6,
       16,
       {Admit(member), Admit(a), Admit(b), Admit(a), Admit(b), Admit("198.18.0.3"), Admit(a), Admit(b),
        Admit("198.18.0.3")},
       {1, 2, 3}},
      {"in all, a tie: the address whose candidate is oldest", 4, 16,
       {Admit(a), Admit(b), Admit(b), Admit(a), Admit(member)}, {0}},
      {"per address: one that has sent nothing before an older one that has", 10, 2,
       {Admit(a), Speak(0), Admit(a), Admit(a)}, {1}},
      {"in all: one that has sent nothing before an older one that has", 3, 16,
       {Admit(a), Admit(a), Speak(0), Admit(member), Admit(b)}, {1}},
      {"every one has sent: the oldest", 10, 2, {Admit(a), Admit(a), Speak(1), Speak(0), Admit(a)}, {0}},
      {"one that left no longer counts", 10, 2, {Admit(a), Admit(a), Leave(0), Admit(a)}, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto table = std::make_shared<PendingConnections>(c.maxTotal, c.perAddress);
      std::set<size_t> closed;
      std::vector<PendingConnections::Handle> slots;
      for (const Step& step : c.steps) {
         switch (step.kind) {
         case Step::kAdmit: {
            size_t index = slots.size();
            slots.push_back(table->Admit(step.address, [&closed, index]() { closed.insert(index); }));
            break;
         }
         case Step::kSpeak:
            slots[step.connection]->NoteReceived();
            break;
         case Step::kLeave:
            slots[step.connection]->Leave();
            break;
         }
      }
      EXPECT_EQ(c.closed, closed);
      for (size_t index : closed) {
         slots[index].reset();
      }
      EXPECT_LE(table->Count(), c.maxTotal);
   }
}

// Reads a message of length bytes, all but the last byte, as a connection of the table.
struct Holder {
   Holder(const std::shared_ptr<PendingConnections>& table, const std::string& address)
      : slot(table->Admit(address, []() {}))
   {
      reader.SetAllowance([this](uint32_t bytes) { return slot == nullptr || slot->Hold(bytes); });
   }

   // False when the reader refused the message's block.
   bool Feed(const std::string& bytes)
   {
      size_t at = 0;
      try {
         while (at < bytes.size()) {
            int32_t count = std::min<int32_t>(reader.FreeLength(), static_cast<int32_t>(bytes.size() - at));
            memcpy(reader.FreeSpace(), bytes.data() + at, static_cast<size_t>(count));
            at += static_cast<size_t>(count);
            reader.Received(count, [this](const Lattix::Ref<MsgLib::Msg>&) {
               ++completed;
               return true;
            });
         }
      } catch (const Lattix::NotSupportedException&) {
         return false;
      }
      return true;
   }

   PendingConnections::Handle slot;
   MsgFrameReader reader;
   int completed = 0;
};

std::string Message(uint32_t length, size_t sent)
{
   std::string bytes = OvoTest::MsgBytes(static_cast<int32_t>(length), 16);
   bytes.resize(sent, 'm');
   return bytes;
}

// What the unregistered connections' messages hold is bounded in all: nearly whole
// messages of 2,000,000 bytes fill the budget after eight, a ninth is refused, a message
// that fits the allowance of every connection still passes, and a holder that leaves (its
// peer registered) gives its share back.
TEST(PendingConnectionsTest, MessagesOfUnregisteredConnectionsShareOneBudget)
{
   static_assert(PendingConnections::kDefaultMaxBytes == 16 * 1024 * 1024, "the figures below follow the budget");
   auto table = std::make_shared<PendingConnections>(512, 16);
   const std::string almostWhole = Message(2000000, 2000000 - 1000);
   std::vector<std::unique_ptr<Holder>> holders;
   for (int i = 0; i < 8; ++i) {
      holders.push_back(std::make_unique<Holder>(table, "198.18.0." + std::to_string(i)));
      ASSERT_TRUE(holders.back()->Feed(almostWhole)) << "holder " << i;
   }
   EXPECT_EQ(8 * (2000000 - PendingConnections::kFreeBytesPerConnection), table->ChargedBytes());

   struct Case {
      const char* name;
      uint32_t length;
      bool registered;  // its slot left the table before the message
      bool passes;
   };
   const Case cases[] = {
      {"a nearly whole large message, unregistered", 2000000, false, false},
      {"a message within every connection's allowance", 16 * 1024, false, true},
      {"a large message once registered", 2000000, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Holder newcomer(table, "198.18.1.1");
      if (c.registered) {
         newcomer.slot->Leave();
         newcomer.slot.reset();
      }
      const bool fed = newcomer.Feed(Message(c.length, c.length));
      EXPECT_EQ(c.passes, fed);
      EXPECT_EQ(c.passes ? 1 : 0, newcomer.completed);
   }
   EXPECT_EQ(8 * (2000000 - PendingConnections::kFreeBytesPerConnection), table->ChargedBytes());

   // One holder's peer registered: a large message fits again, and once complete its
   // share goes back too.
   holders[0]->slot->Leave();
   Holder after(table, "198.18.1.2");
   ASSERT_TRUE(after.Feed(Message(2000000, 2000000)));
   EXPECT_EQ(1, after.completed);
   EXPECT_EQ(7 * (2000000 - PendingConnections::kFreeBytesPerConnection), table->ChargedBytes());
   holders.clear();
   EXPECT_EQ(0u, table->ChargedBytes());
   EXPECT_EQ(1u, table->Count());
}

} // namespace
