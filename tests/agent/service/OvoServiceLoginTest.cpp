// The agent API's login against the agent's real host-agent connection on
// loopback listeners that never answer: how many credential checks wait at
// once, by the port the caller names.
#include "agent/service/OvoServiceImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/OvoLoginPlaces.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/agent/inventory/hal/HalStandinFixture.h"
#include "tests/support/SilentListeners.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;

constexpr int64_t kCheckBound = 5000000;

// Logins of the service, each on a thread of its own, and how each ended;
// the clock passes the checks' bound until every login ended, then the
// threads are joined: a login that waited may take a place another's ended
// check gave back, and start its own check after the clock moved.
class Logins {
public:
   Logins(OvoServiceImpl* service, OvoTest::TestClock& clock) : service_(service), clock_(clock) {}
   ~Logins()
   {
      const int started = static_cast<int>(threads_.size());
      do {
         clock_.Advance(kCheckBound);
      } while (!ended_.WaitFor(started, std::chrono::milliseconds(200)));
      for (std::thread& thread : threads_) {
         thread.join();
      }
   }

   void Start(int32_t port, const std::string& password = "pa55")
   {
      threads_.emplace_back([this, port, password]() {
         OvoTest::YoxThreadContext context;
         std::string outcome = "logged in";
         try {
            service_->Login("adm", password, port);
         } catch (const Plexo::Fault::HostCommunication::Exception&) {
            outcome = "HostCommunication";
         } catch (const std::exception& failure) {
            outcome = failure.what();
         }
         {
            std::lock_guard<std::mutex> hold(lock_);
            outcomes_.push_back(outcome);
         }
         ended_.Raise();
      });
   }
   bool WaitForEnded(int count) { return ended_.WaitFor(count); }
   std::vector<std::string> Outcomes()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return outcomes_;
   }

private:
   Ref<OvoServiceImpl> service_;
   OvoTest::TestClock& clock_;
   std::vector<std::thread> threads_;
   std::mutex lock_;
   std::vector<std::string> outcomes_;
   OvoTest::TestEvent ended_;
};

// Until count logins wait on the clock, for ten seconds at most.
bool WaitForWaiters(OvoTest::TestClock& clock, size_t count)
{
   const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (clock.WaitingCount() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return clock.WaitingCount() >= count;
}

class OvoServiceLoginTest : public HalStandin::HalStandinTest {
protected:
   void TearDown() override
   {
      OvoForgetStoredKelpdPortForTest();
      GetLoginPlaces().ForgetRecognisedForTest();
      HalStandinTest::TearDown();
   }
};

// The caller names the host-agent port of its login, and a check on a port
// that accepts and stays silent waits for its bound. Four such checks of
// logins naming another port than the host agent's known one wait at once,
// and the next is refused at once without a connect; logins naming the
// known port have places of their own beside them, six for credentials the
// host agent has not taken, and two more such logins wait a short while for
// a place before they are refused. A place is given back when its check ends.
TEST_F(OvoServiceLoginTest, LoginsNamingAnotherPortWaitAFewAtOnceAndTheKnownPortHasPlacesOfItsOwn)
{
   OvoTest::SilentListener other;
   OvoTest::SilentListener known;
   ASSERT_NE(0, other.Port());
   ASSERT_NE(0, known.Port());
   HalCnx::SetHostAndPortForTest("localhost", known.Port());
   OvoForgetStoredKelpdPortForTest();
   ASSERT_EQ(known.Port(), OvoGetStoredKelpdPort());
   OvoTest::TestClock clock;
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   {
      Logins logins(service.Get(), clock);
      for (int held = 0; held < OvoLoginPlaces::OTHER_PORT_PLACES; ++held) {
         logins.Start(other.Port());
      }
      ASSERT_TRUE(other.WaitForAccepted(4));
      for (int held = 0; held < OvoLoginPlaces::UNRECOGNISED_PLACES; ++held) {
         logins.Start(known.Port());
      }
      ASSERT_TRUE(known.WaitForAccepted(6));
      for (int waiting = 0; waiting < OvoLoginPlaces::WAITING_LOGINS; ++waiting) {
         logins.Start(known.Port());
      }
      ASSERT_TRUE(WaitForWaiters(clock, 2));

      logins.Start(other.Port());
      logins.Start(known.Port());
      const bool refusedAtOnce = logins.WaitForEnded(2);
      EXPECT_TRUE(refusedAtOnce);
      EXPECT_EQ((std::vector<std::string>{"HostCommunication", "HostCommunication"}), logins.Outcomes());

      // The waiting ones give up after their wait, without a connect.
      clock.Advance(OvoLoginPlaces::UNRECOGNISED_WAIT_MICROS);
      EXPECT_TRUE(logins.WaitForEnded(4));
      EXPECT_EQ(4, other.Accepted());
      EXPECT_EQ(6, known.Accepted());

      // At the bound every check ends, and its login fails.
      clock.Advance(kCheckBound);
      EXPECT_TRUE(logins.WaitForEnded(14));
      EXPECT_EQ(std::vector<std::string>(14, "HostCommunication"), logins.Outcomes());
   }
   // The places are free again.
   Logins again(service.Get(), clock);
   for (int held = 0; held < 4; ++held) {
      again.Start(other.Port());
   }
   EXPECT_TRUE(other.WaitForAccepted(8));
   clock.Advance(kCheckBound);
   EXPECT_TRUE(again.WaitForEnded(4));
   EXPECT_EQ(std::vector<std::string>(4, "HostCommunication"), again.Outcomes());
}

// A host agent may wait seconds before it refuses a wrong password, and
// callers without credentials may send such logins naming the known port as
// fast as they are answered: they hold the places open to them, and two more
// wait. The login whose credentials the host agent took before is still
// checked at once.
TEST_F(OvoServiceLoginTest, WrongPasswordsTheHostAgentHoldsLeaveARecognisedLoginItsCheck)
{
   HalStandin::Standin& standin = Start({"--user", "adm:pa55:-1"});
   ASSERT_TRUE(standin.ready);
   OvoForgetStoredKelpdPortForTest();
   ASSERT_EQ(port_, OvoGetStoredKelpdPort());
   // The logins the host agent took, by its journal.
   const auto taken = [&standin] {
      const std::string journal = standin.Journal();
      const std::string mark = " op=Login task=- outcome=ok_user=adm_login=adm\n";
      int count = 0;
      for (size_t at = journal.find(mark); at != std::string::npos; at = journal.find(mark, at + 1)) {
         ++count;
      }
      return count;
   };
   OvoTest::TestClock clock;
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   {
      Logins first(service.Get(), clock);
      first.Start(port_);
      ASSERT_TRUE(first.WaitForEnded(1));
   }
   ASSERT_EQ(1, taken());

   ASSERT_EQ("ok", standin.Control("refusal-delay 600000"));
   const int asked = standin.Count("Login@tls");
   Logins wrong(service.Get(), clock);
   for (int index = 0; index < OvoLoginPlaces::UNRECOGNISED_PLACES + OvoLoginPlaces::WAITING_LOGINS; ++index) {
      wrong.Start(port_, "wrong");
   }
   ASSERT_TRUE(KelpdTest::Eventually([&] { return standin.Count("Login@tls") == asked + OvoLoginPlaces::UNRECOGNISED_PLACES; }));
   ASSERT_TRUE(WaitForWaiters(clock, OvoLoginPlaces::WAITING_LOGINS));

   // The host agent takes it (the inventory's own connection is not made
   // here, so the login itself ends after its check).
   Logins management(service.Get(), clock);
   management.Start(port_);
   ASSERT_TRUE(management.WaitForEnded(1));
   EXPECT_EQ(2, taken());
   EXPECT_EQ(0, wrong.Outcomes().size()) << "the host agent still holds the wrong ones";
}

} // namespace
