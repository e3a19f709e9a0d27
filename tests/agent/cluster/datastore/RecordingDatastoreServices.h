#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"

namespace OvoTest {

// Records what the cluster manager asked of its datastores while it lives,
// and gives the answers a test sets: for a service (any datastore) or for a
// service of one datastore.
//
//    OvoTest::RecordingDatastoreServices services;
//    services.SetAnswer("StartSlaveHeartbeatCheck", 1);
//    ... drive the cluster manager ...
//    EXPECT_EQ(1u, services.Count("/ulmo/volumes/ds1", "AddMountHost"));
class RecordingDatastoreServices final : public Ivex::Cluster::DatastoreServiceRecorder {
public:
   using Call = Ivex::Cluster::DatastoreServiceCall;

   RecordingDatastoreServices() { Ivex::Cluster::ClusterDatastore::SetServiceRecorder(this); }
   ~RecordingDatastoreServices() override { Ivex::Cluster::ClusterDatastore::SetServiceRecorder(nullptr); }
   RecordingDatastoreServices(const RecordingDatastoreServices&) = delete;
   RecordingDatastoreServices& operator=(const RecordingDatastoreServices&) = delete;

   void Record(const Call& call) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(call);
   }

   std::optional<int32_t> Answer(const Call& call) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = answers_.find({call.path, call.service});
      if (found == answers_.end()) {
         found = answers_.find({std::string(), call.service});
      }
      if (found == answers_.end()) {
         return std::nullopt;
      }
      return found->second;
   }

   // path empty: every datastore.
   void SetAnswer(const std::string& service, int32_t answer, const std::string& path = std::string())
   {
      std::lock_guard<std::mutex> guard(lock_);
      answers_[{path, service}] = answer;
   }

   std::vector<Call> Calls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return calls_;
   }

   // The calls of one service (path empty: on every datastore), in order.
   std::vector<Call> CallsOf(const std::string& path, const std::string& service)
   {
      std::vector<Call> matching;
      std::lock_guard<std::mutex> guard(lock_);
      for (const Call& call : calls_) {
         if (call.service == service && (path.empty() || call.path == path)) {
            matching.push_back(call);
         }
      }
      return matching;
   }

   size_t Count(const std::string& path, const std::string& service) { return CallsOf(path, service).size(); }

   void Clear()
   {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.clear();
   }

private:
   std::mutex lock_;
   std::vector<Call> calls_;
   std::map<std::pair<std::string, std::string>, int32_t> answers_;
};

} // namespace OvoTest
