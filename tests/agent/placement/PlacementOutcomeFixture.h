/*
 * Gives outcome tests a placement manager that is already master and whose requests are kept
 * instead of being worked on. A pass hands its request to the held service, which accepts it, so
 * the VMs stay being placed until the test supplies an outcome. The test can build a
 * recommendation, close the kept requests with EndRequests and read the resulting record back from
 * the dump. Globals are installed before the manager is created and cleared before it is released.
 */
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/service/OvoServiceImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/execution/RecordingEventManager.h"

namespace OvoTest {
namespace Placement {

// A placement service that keeps every request it is given: the records
// reach BeingPlaced, no engine runs and no work item is left behind.
class HeldPlacementService : public Ivex::Placement::PlacementServiceImpl {
public:
   // Returning true reports the request as accepted, which is what leaves its VMs being placed.
   // The kept reference holds the request until its id is taken.
   bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
      return true;
   }
   // The ids of the requests kept since the last call.
   std::vector<int32_t> TakeRequestIds()
   {
      // Reading and clearing happen under one lock, so a request that arrives meanwhile is neither
      // lost nor returned twice. A second call with nothing new returns an empty list.
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<int32_t> ids;
      for (const auto& request : requests_) {
         ids.push_back(request->GetRequestId());
      }
      requests_.clear();
      return ids;
   }

private:
   std::mutex lock_;
   std::vector<Lattix::Ref<Ivex::PlacementRequest>> requests_;
};

// A master's placement manager over the real inventory (test clock, recording
// host layer), a recording event sink and the held service.
class PlacementOutcomeFixture : public OvoTest::Inventory::InventoryFixture {
protected:
   using PlacementManagerImpl = Ivex::Placement::PlacementManagerImpl;

   void SetUp() override
   {
      events->Install();
      clusterManager_->SetHostId("host-1");
      // Installed first: the manager then starts neither of its own.
      Ivex::Dakt::SetDaktVmReservationManager(
         Lattix::Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      // The global and the member refer to the same object, so the test can take the ids of
      // requests the manager sent through the global.
      Ivex::Placement::SetPlacementService(Lattix::Ref<Ivex::Placement::PlacementServiceImpl>(service.Get()));
      manager = new PlacementManagerImpl;
      // The role comes last, as it needs the finished manager; derived tests can add VMs straight
      // away.
      BecomeState(Ivex::Notifications::CLUSTER_MASTER);
   }
   void TearDown() override
   {
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      // SetUp installs neither of these two. Clearing them covers a derived test that did, and is
      // harmless otherwise.
      Ivex::SetOvoService(nullptr);
      Ivex::Execution::SetExecutionManager(nullptr);
      // Released here rather than with the members, after the globals are cleared and while the
      // event sink and the held service still exist.
      manager = nullptr;
   }

   void BecomeState(int32_t state)
   {
      Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(
            Lattix::Ref<Ivex::Notifications::ClusterStateChange>(new Ivex::Notifications::ClusterStateChange(state))));
      manager->Handle(notification.Get());
   }

   std::string Dump()
   {
      Lattix::Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Lattix::Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange);
      change->writer = writer.Get();
      Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   // The record's line of the dump ("Type = …, Status = …, numAtt = …[, delaySecs = …]"); empty without one.
   std::string RecordLine(const std::string& vmId)
   {
      const std::string dump = Dump();
      // The tab before and the space and line break after the id make the match exact, so vm-1
      // does not find the record of vm-10.
      const std::string marker = "\t VmId = " + vmId + " \n";
      const size_t start = dump.find(marker);
      if (start == std::string::npos) {
         return std::string();
      }
      const size_t begin = start + marker.size();
      // Starts right after the id's line, so the result keeps its leading tabs. If no line break
      // follows, substr simply stops at the end of the text.
      return dump.substr(begin, dump.find('\n', begin) - begin);
   }

   // Copies the four lists as they are and does not compare their lengths, so a test can also
   // build a recommendation whose lists do not match.
   static Lattix::Ref<Ivex::SimpleHostRecommendation> Recommend(const std::vector<std::string>& vms,
                                                               const std::vector<std::string>& types,
                                                               const std::vector<int32_t>& hosts,
                                                               const std::vector<std::string>& hostIndex)
   {
      Lattix::Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
      Lattix::Ref<Plexo::Array<std::string>> vmArray(Plexo::Array<std::string>::Create());
      Lattix::Ref<Plexo::Array<std::string>> typeArray(Plexo::Array<std::string>::Create());
      Lattix::Ref<Plexo::Array<int32_t>> hostArray(Plexo::Array<int32_t>::Create());
      Lattix::Ref<Plexo::Array<std::string>> indexArray(Plexo::Array<std::string>::Create());
      for (const std::string& vm : vms) vmArray->Append(vm);
      for (const std::string& type : types) typeArray->Append(type);
      for (int32_t host : hosts) hostArray->Append(host);
      for (const std::string& host : hostIndex) indexArray->Append(host);
      recommendation->SetVms(vmArray.Get());
      recommendation->SetTypes(typeArray.Get());
      recommendation->SetRecommendedHosts(hostArray.Get());
      recommendation->SetHostIndex(indexArray.Get());
      return recommendation;
   }

   // Ends the requests the held service got, as the service does once their outcome is handled.
   void EndRequests()
   {
      // The ids are taken once, before the loop, and the service's lock is free again by then. A
      // request sent during OnRequestEnded is kept for the next call. Passing false marks the
      // request as not failed, so its VMs are not put back.
      for (int32_t id : service->TakeRequestIds()) {
         manager->OnRequestEnded(id, false);
      }
   }

   Lattix::Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   // Keeps the derived type, since TakeRequestIds is not part of the service the manager sees.
   Lattix::Ref<HeldPlacementService> service{new HeldPlacementService};
   Lattix::Ref<PlacementManagerImpl> manager;
};

} // namespace Placement
} // namespace OvoTest
