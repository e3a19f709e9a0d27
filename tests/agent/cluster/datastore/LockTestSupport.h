#pragma once

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/interfaces/Msg.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/clusterfiles/ClusterFiles.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

namespace OvoTest {

// A datastore's lock as the master's loop and the I/O queue drive it, on
// real files: the list file written and read by the tests' codec.
class LockFixture : public DatastoreFixture {
protected:
   static constexpr int64_t kSecond = 1000000;

   std::string ListPath() const { return AgentDirectory() + "/protectedlist"; }

   // The master's per-datastore step; the change sets handed over.
   struct HandedOver {
      std::set<std::string> requestedProtect;
      std::set<std::string> requestedUnprotect;
      std::set<std::string> protectedChanges;
      std::set<std::string> unprotectedChanges;
   };
   HandedOver Step(ClusterDatastore& datastore)
   {
      HandedOver sets;
      datastore.UpdateLockState(sets.requestedProtect, sets.requestedUnprotect, sets.protectedChanges,
                                sets.unprotectedChanges);
      return sets;
   }

   // The management server's full protect list naming these VMs.
   static Lattix::Ref<Ivex::Cluster::DWProtectList> ProtectList(const std::vector<std::string>& vms)
   {
      Lattix::Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(1, true));
      for (const std::string& vm : vms) {
         list->vms[vm] = true;
      }
      return list;
   }

   // A list file of these VMs ("" a free slot) as a good writer leaves it.
   void WriteListFile(const std::vector<std::string>& vmPaths, uint64_t version = 4)
   {
      MakeAgentDirectory();
      ClusterFiles::Slots slots;
      for (const std::string& vm : vmPaths) {
         slots.push_back(vm.empty() ? std::nullopt : std::optional<ClusterFiles::Entry>(ClusterFiles::FullEntry(vm)));
      }
      ClusterFiles::WriteBytes(ListPath(), ClusterFiles::EncodeListFile(version, slots));
   }

   void RemoveAgentDirectories() { std::filesystem::remove_all(root.Path() + "/.Palisor-HA"); }

   // Whether some open file of the file the path names holds the lock: an
   // exclusive flock of an open of our own is refused.
   static bool IsHeld(const std::string& path)
   {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         return false;
      }
      const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      close(fd);
      return held;
   }

   // Release under the datastore's lock, then the queued close. The update
   // pass an acquisition starts ends with its EndProtectedListUpdate; that
   // end stands in when no pass ran.
   void ReleaseNow(ClusterDatastore& datastore, bool notify = false)
   {
      {
         YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
         if (datastore.HasIoInProgress()) {
            datastore.EndProtectedListUpdate(true);
         }
         datastore.Release(notify);
      }
      manager.RunIo();
   }

   std::vector<int32_t> LockStates()
   {
      std::vector<int32_t> states;
      for (const auto& report : manager.lockReports) {
         states.push_back(report.state);
      }
      return states;
   }

   // Each sent message: its type and payload.
   static std::vector<std::pair<int32_t, std::string>> Sent(const CapturingConnection& connection)
   {
      std::vector<std::pair<int32_t, std::string>> messages;
      for (const auto& message : connection.sent) {
         messages.emplace_back(message->GetType(), std::string(message->GetData(), message->GetDataLength()));
      }
      return messages;
   }

   static size_t Occurrences(const std::string& text, const std::string& line)
   {
      size_t count = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         ++count;
      }
      return count;
   }

   CapturedLog log;
};

} // namespace OvoTest
