#pragma once

// A real inventory with the task module started once per suite and the
// long-running-operation pool afresh for each test, its workers the ones
// WaitForLroWorkersIdle sees; every operation has run once a test ends.

#include <gtest/gtest.h>

#include "common/YoxLroList.h"
#include "common/YoxTask.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/TestTaskManager.h"

namespace OvoTest {

class LroInventoryFixture : public Inventory::InventoryFixture {
protected:
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      TestTaskManager::Install();
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
   }

   void SetUp() override
   {
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLroList::SetWorkerEntry(&LroWorker);
   }

   void TearDown() override
   {
      EXPECT_TRUE(WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
   }
};

} // namespace OvoTest
