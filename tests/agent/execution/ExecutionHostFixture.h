/*
 * Builds the fake host in a temporary directory, connects to it, marks the local host live in the
 * inventory, and installs an event recorder and a first datastore. A test then calls one of the
 * two manager installers, which both set the same process-wide execution manager, and adds the VMs
 * it needs. Inventory objects are changed here under the inventory lock. TearDown clears the
 * process-wide managers again so that they do not reach the next test.
 */
#pragma once

// A real inventory over one fake host, with the long-running-operation pool,
// the test clock and a recording event manager: the ground on which the
// actions and question answers of this host run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces/ExecutionManager.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Ref.h"
#include "tests/agent/execution/LroInventoryFixture.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace OvoTest {
namespace Execution {

// In microseconds, so a task of the fake host takes about a millisecond.
constexpr int64_t kTaskDelay = 1000;

class ExecutionHostFixture : public OvoTest::LroInventoryFixture {
protected:
   void SetUp() override
   {
      // The base goes first because it provides manager_, whose hosts and lock are used further
      // down.
      LroInventoryFixture::SetUp();
      const std::string volumes = temp_.Path() + "/volumes";
      const std::string journal = temp_.Path() + "/journal";
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
      OvoStandin::Hal::FakeHost::Options options;
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      options.taskDelayMicros = kTaskDelay;
      host_.reset(new OvoStandin::Hal::FakeHost(options));
      host_->Install();
      ASSERT_TRUE(host_->GetConnection().Connect());
      {
         // The block gives the lock back before AddHostDatastore takes the same lock.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->hosts[Ivex::Inventory::kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      }
      events_ = new OvoTest::RecordingEventManager();
      events_->Install();
      datastore_ = AddHostDatastore("ds1");
   }

   void TearDown() override
   {
      // The base is torn down while the managers, the event recorder and the host are still in
      // place; the host is destroyed last.
      LroInventoryFixture::TearDown();
      Ivex::Execution::SetExecutionManager(Lattix::Ref<Ivex::Execution::ExecutionManager>());
      execution_ = nullptr;
      Ivex::Placement::SetPlacementManager(Lattix::Ref<Ivex::Placement::PlacementManager>());
      Ivex::Inventory::SetDuplicateVmRemediator(Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator>());
      events_->Uninstall();
      host_.reset();
   }

   // Actions report to a recorder.
   void InstallRecordingManager()
   {
      recorder_ = new OvoTest::RecordingExecutionManager();
      Ivex::Execution::SetExecutionManager(recorder_);
   }

   // The real manager on a recording placement, as this host's.
   void InstallRealManager()
   {
      // The placement recorder and the remediator are installed before the real manager is made
      // and published. placement_ keeps the concrete type so that a test can ask it what was
      // reported.
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      Ivex::Inventory::SetDuplicateVmRemediator(new Ivex::Inventory::DuplicateVmRemediator());
      execution_ = new Ivex::Execution::ExecutionManagerImpl();
      Ivex::Execution::SetExecutionManager(execution_);
   }

   // Adds the datastore to the host first, because the root path the host returns is what the
   // inventory entry is made from. That path is also the return value.
   std::string AddHostDatastore(const std::string& name)
   {
      const std::string root = host_->AddDatastore(name);
      Lattix::Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(root, Ivex::Inventory::DATASTORE_TYPE_OTHER);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->accessibleHosts.insert(Ivex::Inventory::kLocalHostKey);
      return root;
   }

   // A VM registered on the host and in the inventory on the local host.
   Lattix::Ref<Ivex::Inventory::Vm> AddLocalVm(const std::string& name)
   {
      // The files go on "ds1", the datastore added in SetUp. The VM ends up with two ids: the path
      // of its configuration, which is its key in the inventory, and the id from registering it on
      // the host.
      const std::string vmId = host_->CreateVmFiles("ds1", name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      Lattix::Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
      vm->moId = moId;
      return vm;
   }

   // The journal's lines of one operation's calls (not of their tasks' ends).
   std::vector<std::string> HostCalls(const std::string& op)
   {
      std::vector<std::string> calls;
      // The spaces on both sides make the name match as a whole: looking for "Start" does not find
      // "op=StartAll".
      const std::string marker = " op=" + op + " ";
      for (const std::string& line : host_->ReadJournal()) {
         if (line.find("HalCall ") != std::string::npos && line.find(marker) != std::string::npos) {
            calls.push_back(line);
         }
      }
      return calls;
   }

   // Declared before host_ and so destroyed after it: the directory outlives the host that works
   // in it.
   OvoTest::TempDir temp_;
   std::unique_ptr<OvoStandin::Hal::FakeHost> host_;
   std::string datastore_;
   Lattix::Ref<OvoTest::RecordingEventManager> events_;
   // This and the two below stay null until the matching installer has been called.
   Lattix::Ref<OvoTest::RecordingExecutionManager> recorder_;
   Lattix::Ref<OvoTest::RecordingPlacement> placement_;
   Lattix::Ref<Ivex::Execution::ExecutionManagerImpl> execution_;
};

} // namespace Execution
} // namespace OvoTest
