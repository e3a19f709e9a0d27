// The agent API's login against the agent's real host-agent connection on
// loopback listeners that never answer: how many credential checks wait at
// once, by the port the caller names.
#include "agent/service/OvoServiceImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// the clock passes the checks' bound before the threads are joined.
class Logins {
public:
   Logins(OvoServiceImpl* service, OvoTest::TestClock& clock) : service_(service), clock_(clock) {}
   ~Logins()
   {
      clock_.Advance(kCheckBound);
      for (std::thread& thread : threads_) {
         thread.join();
      }
   }

   void Start(int32_t port)
   {
      threads_.emplace_back([this, port]() {
         OvoTest::YoxThreadContext context;
         std::string outcome = "logged in";
         try {
            service_->Login("adm", "pa55", port);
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

class OvoServiceLoginTest : public HalStandin::HalStandinTest {
protected:
   void TearDown() override
   {
      OvoForgetStoredKelpdPortForTest();
      HalStandinTest::TearDown();
   }
};

// The caller names the host-agent port of its login, and a check on a port
// that accepts and stays silent waits for its bound. Four such checks of
// logins naming another port than the host agent's known one wait at once,
// and the next is refused at once without a connect; logins naming the
// known port have eight places of their own beside them. A place is given
// back when its check ends.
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
      for (int held = 0; held < 4; ++held) {
         logins.Start(other.Port());
      }
      ASSERT_TRUE(other.WaitForAccepted(4));
      for (int held = 0; held < 8; ++held) {
         logins.Start(known.Port());
      }
      ASSERT_TRUE(known.WaitForAccepted(8));

      logins.Start(other.Port());
      logins.Start(known.Port());
      const bool refusedAtOnce = logins.WaitForEnded(2);
      EXPECT_TRUE(refusedAtOnce);
      EXPECT_EQ((std::vector<std::string>{"HostCommunication", "HostCommunication"}), logins.Outcomes());
      EXPECT_EQ(4, other.Accepted());
      EXPECT_EQ(8, known.Accepted());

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

} // namespace
