#pragma once

// The datastore benchmarks, run the same way against the agent's datastore
// (its protected-list file, passes and message 20) and against raw file calls.
// The cluster: 64 hosts of 100 VMs, 6,400 protected VMs on 4 datastores, so
// 1,600 per datastore. A target provides these timed operations (what one
// needs first, a fresh list file or a list of 1,600 slots on disk, it does
// outside the measured span):
//    double FirstPass();     // first reconciliation and pass: 1,600 records, header, one fsync
//    double ReadOnAcquire(); // the read of a 1,600-slot file as an acquisition reads it
//    double FailoverPass();  // a pass of 100 changed VMs: 100 records, one fsync
//    double Message20();     // a 1,600-slot type 20 payload encoded and decoded
//    double LocalPass();     // first reconciliation and pass of 6,400 VMs on one datastore
//    const std::string& Error();

#include <cstddef>
#include <cstdio>
#include <string>

#include "BenchSupport.h"

namespace OvoBench {
namespace Datastores {

constexpr int kHostCount = 64;
constexpr int kVmsPerHost = 100;
constexpr int kDatastoreCount = 4;
constexpr int kVmCount = kHostCount * kVmsPerHost;
constexpr int kVmsPerDatastore = kVmCount / kDatastoreCount;
constexpr int kFailoverChanges = kVmsPerHost;
// The list file's blocks and message 20's entries.
constexpr size_t kBlockSize = 1024;
constexpr size_t kEntrySize = 856;
constexpr size_t kReplyHeaderSize = 536;

inline std::string VmName(int vm)
{
   char text[32];
   std::snprintf(text, sizeof text, "vm-%04d", vm);
   return text;
}

// A VM's configuration path under a datastore root.
inline std::string VmPath(const std::string& root, int vm)
{
   return root + "/" + VmName(vm) + "/" + VmName(vm) + ".cfg";
}

// The host a VM runs on, for its preferred-host value.
inline std::string HostOf(int vm)
{
   char text[32];
   std::snprintf(text, sizeof text, "host-%02d", vm / kVmsPerHost);
   return text;
}

} // namespace Datastores

// Records per iteration, for a rate.
template <typename Target>
void RegisterDatastoreBenchmarks(Target& target)
{
   const TimedOperation<Target> operations[] = {
      {"FirstPass/1600", &Target::FirstPass, 8, Datastores::kVmsPerDatastore},
      {"ReadOnAcquire/1600", &Target::ReadOnAcquire, 50, Datastores::kVmsPerDatastore},
      {"FailoverPass/100", &Target::FailoverPass, 20, Datastores::kFailoverChanges},
      {"Message20/1600", &Target::Message20, 50, Datastores::kVmsPerDatastore},
      {"LocalPass/6400", &Target::LocalPass, 4, Datastores::kVmCount},
   };
   RegisterTimedOperations(target, operations);
}

} // namespace OvoBench
