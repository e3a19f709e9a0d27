#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "common/YoxClock.h"
#include "lattix/main/Ref.h"
#include "tests/support/IdleClusterManager.h"

namespace OvoTest {

// A cluster manager whose answers the test sets: the host id, the master's
// connection (a slave's record; null on the master or without one), the
// isolation and slave-health flags, the datastores in the temporal cache and
// the datastore heartbeat check interval. Safe to read from any thread.
class TestClusterManager : public IdleClusterManager {
public:
   void SetHostId(const std::string& hostId) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId_ = hostId;
   }
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId_;
   }
   void SetMaster(const Lattix::Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (master_) {
         out = master_;
      }
   }
   // Datastore root paths.
   void SetTemporalCache(const std::set<std::string>& paths)
   {
      std::lock_guard<std::mutex> guard(lock_);
      temporalCache_ = paths;
   }
   bool IsInTemporalCache(const std::string& path) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return temporalCache_.count(path) != 0;
   }

   void SetIsolated(bool isolated) { isolated_ = isolated; }
   bool IsIsolated() override { return isolated_.load(); }
   void SetAllHostsConnected(bool connected) { allHostsConnected_ = connected; }
   bool AreAllHostsConnected() override { return allHostsConnected_.load(); }
   void SetUnhealthySlaves(bool unhealthy) { unhealthySlaves_ = unhealthy; }
   bool HasUnhealthySlaves() override { return unhealthySlaves_.load(); }
   void SetDatastoreHeartbeatCheckInterval(int64_t micros) { checkInterval_ = micros; }
   int64_t GetDatastoreHeartbeatCheckInterval() override { return checkInterval_.load(); }
   // Records the VM whose power-off file entry is to go; true.
   bool RemovePowerOffFile(const std::string& vmPath) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      removedPowerOffFiles_.push_back(vmPath);
      removed_.notify_all();
      return true;
   }
   std::vector<std::string> GetRemovedPowerOffFiles()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return removedPowerOffFiles_;
   }
   // Waits, bounded, until count removals were asked for.
   bool WaitForRemovedPowerOffFiles(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return removed_.wait_for(guard, limit, [&]() { return removedPowerOffFiles_.size() >= count; });
   }

   // Lock checks and power-off files as the isolation response asks for
   // them; every call is recorded with the seam's monotonic time. A datastore
   // without a scripted answer is unknown here (the check answers false); a
   // scripted nullopt takes the check and holds it until AnswerHeldLockChecks.
   struct Call {
      std::string path;
      int64_t at = 0;
   };
   void SetLockAnswer(const std::string& path, std::optional<int32_t> lockState)
   {
      std::lock_guard<std::mutex> guard(lock_);
      lockAnswers_[path] = lockState;
   }
   bool CheckDatastoreLock(const std::string& path, const LockStateCallback& callback) override
   {
      std::optional<int32_t> answer;
      {
         std::lock_guard<std::mutex> guard(lock_);
         lockChecks_.push_back({path, GetYoxClock()->GetMonotonicTimeMicros()});
         auto found = lockAnswers_.find(path);
         if (found == lockAnswers_.end()) {
            return false;
         }
         answer = found->second;
         if (!answer) {
            heldLockChecks_.emplace_back(path, callback);
            return true;
         }
      }
      callback(path, *answer);
      return true;
   }
   // Answers the held checks; how many there were.
   size_t AnswerHeldLockChecks(int32_t lockState)
   {
      std::vector<std::pair<std::string, LockStateCallback>> held;
      {
         std::lock_guard<std::mutex> guard(lock_);
         held.swap(heldLockChecks_);
      }
      for (const auto& check : held) {
         check.second(check.first, lockState);
      }
      return held.size();
   }
   std::vector<Call> GetLockChecks()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return lockChecks_;
   }

   // Every power-off file request is refused (false), completed at once with
   // the status, or held (nullopt) until CompletePowerOffFile, or dropped by a
   // CancelStatus answer of 0. The hook runs at each accepted request, before
   // an immediate completion.
   struct PowerOffFileScript {
      bool accepted = true;
      std::optional<int32_t> status;
   };
   // Refused until set, as by the idle manager.
   void SetPowerOffFileScript(const PowerOffFileScript& script)
   {
      std::lock_guard<std::mutex> guard(lock_);
      powerOffScript_ = script;
   }
   void SetPowerOffFileHook(const std::function<void(const std::string& vmPath)>& hook)
   {
      std::lock_guard<std::mutex> guard(lock_);
      powerOffHook_ = hook;
   }
   bool CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) override
   {
      PowerOffFileScript script;
      std::function<void(const std::string&)> hook;
      {
         std::lock_guard<std::mutex> guard(lock_);
         powerOffRequests_.push_back({vmPath, GetYoxClock()->GetMonotonicTimeMicros()});
         script = powerOffScript_;
         if (!script.accepted) {
            return false;
         }
         if (!script.status) {
            heldPowerOffFiles_[vmPath] = callback;
         }
         hook = powerOffHook_;
      }
      if (hook) {
         hook(vmPath);
      }
      if (script.status) {
         callback(vmPath, *script.status);
      }
      return true;
   }
   // Completes a held request; false without one.
   bool CompletePowerOffFile(const std::string& vmPath, int32_t status)
   {
      PowerOffFileCallback callback;
      {
         std::lock_guard<std::mutex> guard(lock_);
         auto found = heldPowerOffFiles_.find(vmPath);
         if (found == heldPowerOffFiles_.end()) {
            return false;
         }
         callback = found->second;
         heldPowerOffFiles_.erase(found);
      }
      callback(vmPath, status);
      return true;
   }
   std::vector<Call> GetPowerOffFileRequests()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return powerOffRequests_;
   }
   // 1 (nothing pending) unless scripted.
   void SetCancelStatus(const std::string& vmPath, int32_t status)
   {
      std::lock_guard<std::mutex> guard(lock_);
      cancelAnswers_[vmPath] = status;
   }
   int32_t CancelStatus(const std::string& vmPath) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      cancelRequests_.push_back({vmPath, GetYoxClock()->GetMonotonicTimeMicros()});
      auto found = cancelAnswers_.find(vmPath);
      const int32_t status = found != cancelAnswers_.end() ? found->second : 1;
      if (status == 0) {
         heldPowerOffFiles_.erase(vmPath);
      }
      return status;
   }
   std::vector<Call> GetCancelRequests()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return cancelRequests_;
   }

protected:
   ~TestClusterManager() override = default;

private:
   std::mutex lock_;
   std::string hostId_;
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
   std::set<std::string> temporalCache_;
   std::atomic<bool> isolated_{false};
   std::atomic<bool> allHostsConnected_{true};
   std::atomic<bool> unhealthySlaves_{false};
   std::atomic<int64_t> checkInterval_{10000000};
   std::map<std::string, std::optional<int32_t>> lockAnswers_;
   std::vector<std::pair<std::string, LockStateCallback>> heldLockChecks_;
   std::vector<Call> lockChecks_;
   PowerOffFileScript powerOffScript_{false, std::nullopt};
   std::function<void(const std::string&)> powerOffHook_;
   std::map<std::string, PowerOffFileCallback> heldPowerOffFiles_;
   std::vector<Call> powerOffRequests_;
   std::map<std::string, int32_t> cancelAnswers_;
   std::vector<Call> cancelRequests_;
   std::vector<std::string> removedPowerOffFiles_;
   std::condition_variable removed_;
};

} // namespace OvoTest
