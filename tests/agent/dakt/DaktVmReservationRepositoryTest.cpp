/*
 * Checks the bookkeeping that pairs one host's request for a VM with at most one reservation for
 * that VM. AddRequest comes first, since AddReservation is refused without it; then a removal path
 * (cancelling, dropping by host, or expiry) runs, and what remains is read back through HasRequest
 * and the copy methods. The clock is moved by hand, so expiry is checked to the exact tick without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/dakt/DaktVmReservationRepository.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

using Ivex::Dakt::DaktVmReservationRepository;

namespace {

// Clock ticks per second: issue times and clock advances count these ticks, while RemoveExpired
// takes its lifetime in whole seconds.
constexpr int64_t kSecond = 1000000;

class DaktVmReservationRepositoryTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
   OvoTest::TestClock clock;
   Lattix::Ref<DaktVmReservationRepository> repository{new DaktVmReservationRepository()};
};

TEST_F(DaktVmReservationRepositoryTest, HasRequestWindowIsInclusiveAndPerHost)
{
   // The window runs from 1000 s to 1300 s with both ends included: one tick past 1300 s or one
   // before 1000 s no longer matches.
   const int64_t issued = 1000 * kSecond;
   repository->AddRequest("vm-1", "host-a", issued, 2);
   struct Case {
      const char* host;
      int64_t time;
      bool expected;
   } cases[] = {
      {"", 0, true},
      {"host-a", issued, true},
      {"host-a", issued + 300 * kSecond, true},
      {"host-a", issued + 300 * kSecond + 1, false},
      {"host-b", issued, false},
      // A later-issued request does not sit in the window of an earlier time.
      {"host-a", issued - 1, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, repository->HasRequest("vm-1", c.host, c.time)) << c.host << " " << c.time;
   }
   EXPECT_FALSE(repository->HasRequest("vm-2"));
}

TEST_F(DaktVmReservationRepositoryTest, AddReservationNeedsRequestOfSameTypeAndKeepsTheFirst)
{
   std::string host;
   int32_t type = 0;
   EXPECT_FALSE(repository->AddReservation("vm-1", "host-b", 2));
   repository->AddRequest("vm-1", "host-a", 5, 2);
   EXPECT_FALSE(repository->AddReservation("vm-1", "host-b", 3));
   EXPECT_FALSE(repository->GetReservation("vm-1", host, type));
   EXPECT_TRUE(repository->AddReservation("vm-1", "host-b", 2));
   EXPECT_FALSE(repository->AddReservation("vm-1", "host-c", 2));
   ASSERT_TRUE(repository->GetReservation("vm-1", host, type));
   EXPECT_EQ("host-b", host);
   EXPECT_EQ(2, type);
}

TEST_F(DaktVmReservationRepositoryTest, CancelRemovesRequestWithOrWithoutReservation)
{
   repository->AddRequest("vm-1", "host-a", 5, 2);
   // False says that there was no reservation to cancel; the request is removed all the same.
   EXPECT_FALSE(repository->CancelReservation("vm-1"));
   EXPECT_FALSE(repository->HasRequest("vm-1"));

   repository->AddRequest("vm-2", "host-a", 5, 4);
   ASSERT_TRUE(repository->AddReservation("vm-2", "host-b", 4));
   EXPECT_TRUE(repository->CancelReservation("vm-2"));
   EXPECT_FALSE(repository->HasRequest("vm-2"));
   DaktVmReservationRepository::Reservations reservations;
   repository->CopyReservations(reservations);
   EXPECT_TRUE(reservations.empty());
}

TEST_F(DaktVmReservationRepositoryTest, RemoveRequestsFromHostsDropsTheirReservations)
{
   repository->AddRequest("vm-1", "host-a", 5, 2);
   repository->AddRequest("vm-2", "host-b", 5, 2);
   repository->AddRequest("vm-3", "host-c", 5, 2);
   ASSERT_TRUE(repository->AddReservation("vm-1", "host-x", 2));
   ASSERT_TRUE(repository->AddReservation("vm-2", "host-x", 2));
   // Hosts are matched against the one that made the request, not the one reserved: both
   // reservations are on host-x, yet only that of vm-1 goes.
   repository->RemoveRequestsFromHosts({"host-a", "host-c"});
   DaktVmReservationRepository::Reservations reservations;
   DaktVmReservationRepository::Requests requests;
   repository->CopyReservations(reservations);
   repository->CopyRequests(requests);
   ASSERT_EQ(1u, reservations.size());
   EXPECT_EQ(1u, reservations.count("vm-2"));
   ASSERT_EQ(1u, requests.size());
   EXPECT_EQ(1u, requests.count("vm-2"));
}

TEST_F(DaktVmReservationRepositoryTest, ReservationExactlyAtLifetimeExpires)
{
   repository->AddRequest("old", "host-a", 5, 2);
   ASSERT_TRUE(repository->AddReservation("old", "host-x", 2));
   clock.Advance(1);
   repository->AddRequest("young", "host-a", 5, 3);
   ASSERT_TRUE(repository->AddReservation("young", "host-x", 3));

   // The reservation of "old" is now exactly 180 s of age and that of "young" one tick less, so
   // only "old" expires. The result says whether anything is left, and removed whether this call
   // dropped something.
   clock.Advance(180 * kSecond - 1);
   bool removed = false;
   EXPECT_TRUE(repository->RemoveExpired(180, removed));
   EXPECT_TRUE(removed);
   EXPECT_FALSE(repository->HasRequest("old"));
   EXPECT_TRUE(repository->HasRequest("young"));

   // A call that drops nothing must set removed back to false, since it still holds true from the
   // call before.
   EXPECT_TRUE(repository->RemoveExpired(180, removed));
   EXPECT_FALSE(removed);

   clock.Advance(1);
   EXPECT_FALSE(repository->RemoveExpired(180, removed));
   EXPECT_TRUE(removed);
   EXPECT_FALSE(repository->HasRequest("young"));
}

} // namespace
