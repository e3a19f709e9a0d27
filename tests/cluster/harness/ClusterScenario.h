#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"

namespace OvoCluster {

// A scenario's fixture: skipped, visibly, without root; its run is torn down
// after the test body however that ended, and then checked for leftovers.
class ClusterScenario : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string why;
      if (!ClusterRun::CanRun(why)) {
         GTEST_SKIP() << why;
      }
   }

   void TearDown() override
   {
      if (!run_) {
         return;
      }
      ClusterRun::Footprint footprint = run_->GetFootprint();
      run_.reset();
      EXPECT_EQ(ClusterRun::Leftovers(footprint), std::vector<std::string>()) << "left behind";
   }

   // The scenario's run, set up; check Ready before use.
   ClusterRun& NewRun(const std::string& scenario, const RunOptions& options = RunOptions())
   {
      run_.reset(new ClusterRun(scenario, options));
      RecordProperty("cluster_seed", std::to_string(run_->Seed()));
      return *run_;
   }

private:
   std::unique_ptr<ClusterRun> run_;
};

} // namespace OvoCluster
