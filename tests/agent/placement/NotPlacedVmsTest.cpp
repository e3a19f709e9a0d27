/*
 * Checks how fault type names are cut down to their bare form and compared, and what
 * AddNotPlacedVm puts into a list. The name tests go from plain strings to real fault objects,
 * whose derived names are fed back into the comparison. The last test sends three VMs through both
 * AddNotPlacedVm overloads into one shared list, then walks it in insertion order against a table.
 * Tests that create fault objects call StartTypes first.
 */
#include "agent/placement/NotPlacedVms.h"

#include <gtest/gtest.h>

#include "agent/placement/PlacementFaults.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"

using Lattix::Ref;

namespace Ivex {
namespace Placement {
namespace {

void StartTypes()
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
}

TEST(PlacementFaultNames, BothSpellingsNameTheSameType)
{
   struct Case {
      const char* name;
      const char* bare;
      bool matches;
   };
   // "Locked" is an ending of "FileLocked" and still must not match, so the comparison has to
   // begin at the dot and not accept just any suffix. An empty string on either side matches
   // nothing.
   const Case cases[] = {
      {"zeb.fault.FileLocked", "FileLocked", true},
      {"FileLocked", "FileLocked", true},
      {"ivex.fault.FailoverAbort", "FailoverAbort", true},
      {"zeb.fault.FileLocked", "Locked", false},
      {"zeb.fault.Timedout", "FileLocked", false},
      {"", "FileLocked", false},
      {"FileLocked", "", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.matches, IsFaultTypeName(c.name, c.bare));
   }
   EXPECT_EQ("FileLocked", BareFaultTypeName("zeb.fault.FileLocked"));
   EXPECT_EQ("FileLocked", BareFaultTypeName("FileLocked"));
}

TEST(PlacementFaultNames, FaultTypeNameIsBare)
{
   StartTypes();
   Ref<Plexo::MethodFault> locked(Zeb::Fault::FileLocked::Create());
   Ref<Plexo::MethodFault> missing(Plexo::Fault::ManagedObjectNotFound::Create());
   Ref<Plexo::MethodFault> abort(Ivex::Fault::FailoverAbort::Create());
   EXPECT_EQ("FileLocked", FaultTypeName(locked.Get()));
   EXPECT_EQ("ManagedObjectNotFound", FaultTypeName(missing.Get()));
   EXPECT_EQ("FailoverAbort", FaultTypeName(abort.Get()));
   EXPECT_TRUE(IsFaultTypeName(FaultTypeName(locked.Get()), "FileLocked"));
   // A null fault gives an empty name, which by the table above does not match "FileLocked".
   EXPECT_EQ("", FaultTypeName(nullptr));
}

TEST(NotPlacedVms, EntriesCarryStatusNameTypeFaultsAndHostOnlyWhenGiven)
{
   StartTypes();
   Ref<Plexo::MethodFault> fault(Zeb::Fault::InvalidState::Create());
   Ref<Plexo::MethodFault> eventFault(Zeb::Fault::FileLocked::Create());
   NotPlacedList list;
   AddNotPlacedVm("vm-1", Ivex::NotPlacedVmInfo::VmStatus::WaitingForDependencies, "VmFailover", fault, eventFault,
                  "host-7", list);
   // The empty host must leave the field unset, which the null host in the expected row stands
   // for.
   AddNotPlacedVm("vm-2", Ivex::NotPlacedVmInfo::VmStatus::VmCannotPlace, "FtRestartSecondary", fault, eventFault,
                  "", list);
   // This overload takes no event fault, so the one fault has to appear in both fields.
   AddNotPlacedVm("vm-3", Ivex::NotPlacedVmInfo::VmStatus::InvalidRequest, "VmReservation", fault, list);
   ASSERT_EQ(3u, list.size());

   struct Expect {
      const char* vm;
      const char* status;
      const char* type;
      Plexo::MethodFault* eventFault;
      const char* host;
   };
   const Expect expected[] = {
      {"vm-1", "WaitingForDependencies", "VmFailover", eventFault.Get(), "host-7"},
      {"vm-2", "VmCannotPlace", "FtRestartSecondary", eventFault.Get(), nullptr},
      {"vm-3", "InvalidRequest", "VmReservation", fault.Get(), nullptr},
   };
   // The size assertion above keeps this iterator in range: three rows, three entries.
   auto entry = list.begin();
   for (const Expect& e : expected) {
      SCOPED_TRACE(e.vm);
      const Ref<Ivex::NotPlacedVmInfo>& info = *entry++;
      EXPECT_EQ(e.vm, info->GetVm());
      EXPECT_EQ(e.status, info->GetVmStatus());
      EXPECT_EQ(e.type, info->GetPlacementType());
      // Pointers are compared, so the entry must hold the very fault passed in, not an equal copy.
      EXPECT_EQ(fault.Get(), info->GetFault());
      EXPECT_EQ(e.eventFault, info->GetEventFault());
      EXPECT_EQ(e.host != nullptr, info->IsSetHost());
      if (e.host != nullptr) {
         EXPECT_EQ(e.host, info->GetHost());
      }
   }
}

} // namespace
} // namespace Placement
} // namespace Ivex
