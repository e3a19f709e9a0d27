#include "agent/cluster/msg/PendingConnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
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
// nothing, else the oldest; of addresses that hold equally many, one that holds a
// connection that has sent nothing first.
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
      {"in all, a tie: an address with a quiet one before one whose all have sent, though older", 4, 16,
       {Admit(a), Admit(b), Admit(b), Admit(a), Speak(0), Speak(3), Speak(2), Admit(member)}, {1}},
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

// The choice as a walk over every connection: at the address's own bound its oldest that
// has sent nothing, else its oldest; at the bound in all the same of each address that
// holds the most, and of those the oldest among the addresses that hold one that has sent
// nothing, else the oldest. Connections by the order of admission.
class WalkingModel {
public:
   WalkingModel(size_t maxTotal, size_t perAddress) : maxTotal_(maxTotal), perAddress_(perAddress) {}

   // The connection the newcomer closes, or -1; the newcomer is then in.
   int Admit(size_t connection, const std::string& address)
   {
      int chosen = Choose(address);
      if (chosen >= 0) {
         Remove(static_cast<size_t>(chosen));
      }
      open_.push_back({connection, address, false});
      return chosen;
   }
   void Speak(size_t connection)
   {
      for (Open& entry : open_) {
         entry.sent = entry.sent || entry.connection == connection;
      }
   }
   void Remove(size_t connection)
   {
      open_.erase(std::remove_if(open_.begin(), open_.end(),
                                 [connection](const Open& entry) { return entry.connection == connection; }),
                  open_.end());
   }
   size_t CountFrom(const std::string& address) const
   {
      return static_cast<size_t>(std::count_if(open_.begin(), open_.end(),
                                               [&](const Open& entry) { return entry.address == address; }));
   }
   size_t Count() const { return open_.size(); }

private:
   struct Open {
      size_t connection;
      std::string address;
      bool sent;
   };

   struct Held {
      size_t count = 0;
      int oldestQuiet = -1;
      int oldest = -1;
      int Candidate() const { return oldestQuiet >= 0 ? oldestQuiet : oldest; }
   };

   int Choose(const std::string& address) const
   {
      std::map<std::string, Held> held;
      for (const Open& entry : open_) {
         Held& source = held[entry.address];
         ++source.count;
         const int connection = static_cast<int>(entry.connection);
         if (source.oldest < 0) {
            source.oldest = connection;
         }
         if (!entry.sent && source.oldestQuiet < 0) {
            source.oldestQuiet = connection;
         }
      }
      auto own = held.find(address);
      if (own != held.end() && own->second.count >= perAddress_) {
         return own->second.Candidate();
      }
      if (open_.size() < maxTotal_) {
         return -1;
      }
      size_t most = 0;
      for (const auto& source : held) {
         most = std::max(most, source.second.count);
      }
      int chosen = -1;
      bool chosenQuiet = false;
      for (const auto& source : held) {
         if (source.second.count != most) {
            continue;
         }
         const bool quiet = source.second.oldestQuiet >= 0;
         if (chosen < 0 || (quiet && !chosenQuiet) || (quiet == chosenQuiet && source.second.Candidate() < chosen)) {
            chosen = source.second.Candidate();
            chosenQuiet = quiet;
         }
      }
      return chosen;
   }

   const size_t maxTotal_;
   const size_t perAddress_;
   std::vector<Open> open_;  // oldest first
};

// The table's index makes the same choice as the walk over every connection, step by step,
// through random admissions, first bytes and leavings at tight and loose bounds, with few
// addresses and with many that hold one connection each.
TEST(PendingConnectionsTest, TheIndexChoosesAsTheWalkOverEveryConnection)
{
   struct Case {
      size_t maxTotal;
      size_t perAddress;
      size_t addresses;
   };
   const Case cases[] = {{4, 2, 3}, {16, 1, 40}, {12, 16, 3}, {64, 16, 40}, {64, 4, 512}, {512, 16, 4096}};
   std::mt19937 random(20240601);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.maxTotal) + " in all, " + std::to_string(c.perAddress) + " per address, " +
                   std::to_string(c.addresses) + " addresses");
      auto table = std::make_shared<PendingConnections>(c.maxTotal, c.perAddress);
      WalkingModel model(c.maxTotal, c.perAddress);
      std::vector<PendingConnections::Handle> slots;
      int closed = -1;
      for (int step = 0; step < 6000; ++step) {
         const unsigned roll = random() % 10;
         if (roll < 6 || slots.empty()) {
            const size_t index = slots.size();
            const std::string address = "2001:db8::" + std::to_string(random() % c.addresses);
            closed = -1;
            slots.push_back(table->Admit(address, [&closed, index]() { closed = static_cast<int>(index); }));
            const int expected = model.Admit(index, address);
            ASSERT_EQ(expected, closed) << "step " << step << ": admitted from " << address;
            if (closed >= 0) {
               slots[static_cast<size_t>(closed)].reset();
            }
            ASSERT_EQ(model.CountFrom(address), table->CountFrom(address)) << "step " << step;
         } else {
            const size_t index = random() % slots.size();
            if (!slots[index]) {
               continue;
            }
            if (roll < 9) {
               slots[index]->NoteReceived();
               model.Speak(index);
            } else {
               slots[index].reset();
               model.Remove(index);
            }
         }
         ASSERT_EQ(model.Count(), table->Count()) << "step " << step;
      }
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

// A connection asks its slot for a block through a copy it took under its own lock; its
// registration can make the slot leave between the copy and the ask. A slot that left is
// outside the bounds and allows any block, even with the budget full; one that was evicted
// allows only what every connection may hold, also once its closer, closing the connection,
// has made it leave.
TEST(PendingConnectionsTest, ASlotThatLeftUnderACopyAllowsAnyBlockAnEvictedOneNoLargeOne)
{
   struct Case {
      const char* name;
      bool budgetFull;
      bool evicted;  // else it left, its peer registered
      bool leftAfterEviction;
      size_t bytes;
      bool allowed;
   };
   const Case cases[] = {
      {"left: a large block", false, false, false, 2000000, true},
      {"left: a large block with the budget full", true, false, false, 2000000, true},
      {"evicted: a large block", false, true, false, 2000000, false},
      {"evicted, then left: a large block", false, true, true, 2000000, false},
      {"evicted: a block every connection may hold", false, true, false, PendingConnections::kFreeBytesPerConnection,
       true},
   };
   constexpr size_t kBudget = 1024 * 1024;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto table = std::make_shared<PendingConnections>(2, 16, kBudget);
      const size_t full = kBudget + PendingConnections::kFreeBytesPerConnection;
      PendingConnections::Handle slot = table->Admit("198.18.0.1", []() {});
      // The copy the reading path took before the owner's registration.
      PendingConnections::Handle copy = slot;
      PendingConnections::Handle holder;
      if (c.budgetFull) {
         holder = table->Admit("198.18.0.2", []() {});
         ASSERT_TRUE(holder->Hold(full));
      }
      // At the bound in all a newcomer closes the oldest of the address holding most.
      bool siblingClosed = false;
      PendingConnections::Handle sibling;
      PendingConnections::Handle newcomer;
      if (c.evicted) {
         sibling = table->Admit("198.18.0.1", [&siblingClosed]() { siblingClosed = true; });
         newcomer = table->Admit("198.18.0.3", []() {});
         ASSERT_EQ(1u, table->CountFrom("198.18.0.1"));
         if (c.leftAfterEviction) {
            slot->Leave();
         }
      } else {
         slot->Leave();
         slot.reset();
      }
      const size_t charged = table->ChargedBytes();
      EXPECT_EQ(c.allowed, copy->Hold(c.bytes));
      EXPECT_EQ(charged, table->ChargedBytes());
      EXPECT_FALSE(siblingClosed);
   }
}

} // namespace
