/*
 * Lets a test decide when heartbeat I/O runs and what the host answers. The datastore calls the
 * overrides, the test sets the public fields beforehand and reads the counters afterwards, and
 * RunAll does the waiting work on the calling thread. The mutex covers the queue and the power-on
 * answer; the fault domain, the remote set and the clean-up count are used without it.
 */
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "agent/cluster/datastore/HBDatastore.h"

namespace OvoTest {

// The cluster manager as a heartbeat datastore sees it: work items wait in a
// queue until the test runs them.
class FakeHeartbeatHost : public Ivex::Cluster::HBDatastoreHost {
public:
   struct Item {
      bool retry;
      std::function<void()> work;
   };

   void QueueRetryIo(bool retry, const std::string&, const std::function<void()>& item) override
   {
      std::lock_guard<std::mutex> guard(lock);
      items.push_back(Item{retry, item});
   }
   std::string MakeAgentDirectoryPath(const std::string& root) override
   {
      return root + "/.Palisor-HA/OVO-" + faultDomainId;
   }
   int32_t EnsureDatastoreDirectory(const std::string& root, bool createParents, std::string& cachedDir,
                                    int32_t lodexType) override
   {
      const std::string directory = MakeAgentDirectoryPath(root);
      struct stat status;
      if (stat(directory.c_str(), &status) != 0) {
         if (!createParents) {
            return ENOENT;
         }
         // As the cluster manager: a remote Lodex datastore's directory is not made here.
         if (lodexType == 3) {
            return EIO;
         }
         // The result is ignored, as the parent may exist already; if it could not be made, the
         // next mkdir fails and reports it.
         mkdir((root + "/.Palisor-HA").c_str(), 0700);
         if (mkdir(directory.c_str(), 0700) != 0) {
            return errno;
         }
      }
      // Set only on success; on an error the caller's value stays.
      cachedDir = directory;
      return 0;
   }
   bool GetLocallyPoweredOnVms(int64_t since, bool& isolated, std::set<std::string>& out, int64_t& out2) override
   {
      std::lock_guard<std::mutex> guard(lock);
      // Tested for equality, not order: with version 8 a caller at 7 gets the list, a caller at 8
      // gets nothing.
      if (since == version) {
         return false;
      }
      ++handOuts;
      isolated = this->isolated;
      out = vms;
      out2 = version;
      return true;
   }
   bool IsRemoteLodexDatastore(const std::string& root) override { return remoteLodex.count(root) != 0; }
   void HbCleanupDone() override { ++cleanupsDone; }

   // Runs the queued items, and those they queue, in order; how many ran.
   size_t RunAll()
   {
      size_t count = 0;
      for (;;) {
         Item item;
         {
            std::lock_guard<std::mutex> guard(lock);
            if (items.empty()) {
               return count;
            }
            item = items.front();
            items.pop_front();
         }
         // Run outside the lock: the item may call QueueRetryIo, which takes the same
         // non-recursive mutex.
         item.work();
         ++count;
      }
   }
   size_t Queued()
   {
      std::lock_guard<std::mutex> guard(lock);
      return items.size();
   }

   std::mutex lock;
   std::deque<Item> items;
   std::string faultDomainId = "fd-1";
   int64_t version = 0;
   bool isolated = false;
   std::set<std::string> vms;
   int32_t handOuts = 0;
   std::set<std::string> remoteLodex;
   int32_t cleanupsDone = 0;
};

} // namespace OvoTest
