// The places of the login's credential checks: who takes one, who waits, in
// which order, for how long, and which logins are recognised.
#include "agent/service/OvoLoginPlaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"

namespace {

constexpr int32_t kKnownPort = 443;
constexpr int32_t kOtherPort = 8443;

// A login's place, taken on a thread of its own (a wait for one blocks) and
// held until Release.
class Taker {
public:
   Taker(OvoLoginPlaces& places, const std::string& password, bool knownPort = true, int32_t port = kKnownPort)
   {
      thread_ = std::thread([this, &places, password, knownPort, port] {
         OvoLoginPlaces::Place place = places.Take("adm", password, port, knownPort);
         taken_ = place.IsTaken();
         recognised_ = place.IsRecognised();
         ended_.Raise();
         release_.WaitFor();
      });
   }
   ~Taker() { Release(); }
   Taker(const Taker&) = delete;
   Taker& operator=(const Taker&) = delete;

   // Whether its take has ended (with or without a place), waiting for it.
   bool Ended() { return ended_.WaitFor(); }
   bool HasEnded() { return ended_.Count() > 0; }
   bool Taken() { return Ended() && taken_; }
   bool Recognised() { return Ended() && recognised_; }
   void Release()
   {
      release_.Raise();
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   std::thread thread_;
   bool taken_ = false;
   bool recognised_ = false;
   OvoTest::TestEvent ended_;
   OvoTest::TestEvent release_;
};

class OvoLoginPlacesTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }

   // The host agent took these credentials once.
   void Accept(const std::string& password, int32_t port = kKnownPort)
   {
      OvoLoginPlaces::Place place = places_.Take("adm", password, port, port == kKnownPort);
      ASSERT_TRUE(place.IsTaken());
      place.Accepted();
   }
   bool IsRecognised(const std::string& user, const std::string& password, int32_t port = kKnownPort)
   {
      return places_.Take(user, password, port, port == kKnownPort).IsRecognised();
   }
   // Until count logins wait on the clock, for ten seconds at most.
   bool WaitForWaiters(size_t count)
   {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (clock_.WaitingCount() < count && std::chrono::steady_clock::now() < limit) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return clock_.WaitingCount() >= count;
   }

   OvoTest::TestClock clock_;
   OvoLoginPlaces places_;
};

// Logins whose credentials the host agent has not taken hold at most six of
// the known port's eight places; two more wait, in arrival order, and the
// next is refused at once. A recognised login takes the places left, waits
// ahead of the others when none is, and the unrecognised ones give up after
// their short wait while it still waits.
TEST_F(OvoLoginPlacesTest, RecognisedLoginsHavePlacesOfTheKnownPortThatNoOtherTakes)
{
   Accept("right");
   std::vector<std::unique_ptr<Taker>> strangers;
   for (int index = 0; index < OvoLoginPlaces::UNRECOGNISED_PLACES; ++index) {
      strangers.emplace_back(new Taker(places_, "wrong" + std::to_string(index)));
      ASSERT_TRUE(strangers.back()->Taken()) << index;
   }
   Taker firstWaiting(places_, "wrong-a");
   ASSERT_TRUE(WaitForWaiters(1));
   Taker secondWaiting(places_, "wrong-b");
   ASSERT_TRUE(WaitForWaiters(2));
   Taker refused(places_, "wrong-c");
   EXPECT_FALSE(refused.Taken()) << "a third unrecognised login waits";
   EXPECT_FALSE(firstWaiting.HasEnded());

   // The two places left are the recognised logins'.
   Taker management(places_, "right");
   EXPECT_TRUE(management.Taken());
   EXPECT_TRUE(management.Recognised());
   Taker again(places_, "right");
   EXPECT_TRUE(again.Taken());
   Taker third(places_, "right");
   ASSERT_TRUE(WaitForWaiters(3));

   // A place freed goes to the recognised login waiting, though it came last.
   strangers.back()->Release();
   EXPECT_TRUE(third.Taken());
   EXPECT_FALSE(firstWaiting.HasEnded()) << firstWaiting.Taken() << " " << clock_.WaitingCount();

   // The unrecognised ones wait two seconds at most, the recognised five.
   Taker fourth(places_, "right");
   ASSERT_TRUE(WaitForWaiters(3));
   clock_.Advance(OvoLoginPlaces::UNRECOGNISED_WAIT_MICROS);
   EXPECT_FALSE(firstWaiting.Taken());
   EXPECT_FALSE(secondWaiting.Taken());
   EXPECT_FALSE(fourth.HasEnded());
   clock_.Advance(OvoLoginPlaces::RECOGNISED_WAIT_MICROS - OvoLoginPlaces::UNRECOGNISED_WAIT_MICROS);
   EXPECT_FALSE(fourth.Taken());

   // Logins naming another port have four places, and no wait.
   std::vector<std::unique_ptr<Taker>> others;
   for (int index = 0; index < OvoLoginPlaces::OTHER_PORT_PLACES; ++index) {
      others.emplace_back(new Taker(places_, "other" + std::to_string(index), false, kOtherPort));
      EXPECT_TRUE(others.back()->Taken()) << index;
   }
   Taker fifth(places_, "other", false, kOtherPort);
   EXPECT_FALSE(fifth.Taken());
}

// Waiting logins of one kind take the places in the order they came.
TEST_F(OvoLoginPlacesTest, WaitingLoginsTakeFreedPlacesInArrivalOrder)
{
   std::vector<std::unique_ptr<Taker>> held;
   for (int index = 0; index < OvoLoginPlaces::UNRECOGNISED_PLACES; ++index) {
      held.emplace_back(new Taker(places_, "held" + std::to_string(index)));
      ASSERT_TRUE(held.back()->Taken());
   }
   Taker first(places_, "first");
   ASSERT_TRUE(WaitForWaiters(1));
   Taker second(places_, "second");
   ASSERT_TRUE(WaitForWaiters(2));
   held[0]->Release();
   EXPECT_TRUE(first.Taken());
   EXPECT_FALSE(second.HasEnded());
   held[1]->Release();
   EXPECT_TRUE(second.Taken());
}

// Only the user, password and port the host agent took are recognised; its
// refusal forgets them, and the four latest are kept.
TEST_F(OvoLoginPlacesTest, LoginsAreRecognisedByWhatTheHostAgentTookLately)
{
   Accept("right");
   Accept("elsewhere", kOtherPort);
   struct Case {
      const char* what;
      std::string user;
      std::string password;
      int32_t port;
      bool recognised;
   };
   const Case cases[] = {
      {"the credentials taken", "adm", "right", kKnownPort, true},
      {"another password", "adm", "right ", kKnownPort, false},
      {"another user", "adm2", "right", kKnownPort, false},
      {"another port", "adm", "right", kOtherPort, false},
      {"the same credentials taken on another port", "adm", "elsewhere", kOtherPort, true},
      {"the user's name and password run together", "admr", "ight", kKnownPort, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.recognised, IsRecognised(c.user, c.password, c.port)) << c.what;
   }

   {
      OvoLoginPlaces::Place place = places_.Take("adm", "right", kKnownPort, true);
      ASSERT_TRUE(place.IsRecognised());
      place.Refused();
   }
   EXPECT_FALSE(IsRecognised("adm", "right")) << "a refusal forgets";

   for (int index = 0; index < 5; ++index) {
      Accept("taken" + std::to_string(index));
   }
   EXPECT_FALSE(IsRecognised("adm", "taken0"));
   for (int index = 1; index < 5; ++index) {
      EXPECT_TRUE(IsRecognised("adm", "taken" + std::to_string(index))) << index;
   }
}

} // namespace
