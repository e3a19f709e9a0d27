/*
 * Answers file-accessibility checks from a table that a test fills. SetAccessible and SetFault
 * each write the whole answer for one path, CheckVmFileAccessibility turns the table into results,
 * and GetCalls hands back what was asked. One mutex guards the table, the throw flag and the call
 * record, so a test may change answers while another thread checks.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/inventory/hal/HalFaults.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MethodFault.h"

namespace OvoStandin {
namespace Hal {

// The stand-in host's file-accessibility answers: per datastore file path
// ("[] <path>") a flag or a fault; paths without an answer are accessible.
class FakeDatastoreSystem : public HalDatastoreSystem {
public:
   void SetAccessible(const std::string& filePath, bool accessible)
   {
      std::lock_guard<std::mutex> hold(lock_);
      answers_[filePath] = Answer{accessible, nullptr};
   }

   void SetFault(const std::string& filePath, const Lattix::Ref<Plexo::MethodFault>& fault)
   {
      std::lock_guard<std::mutex> hold(lock_);
      // The result carries the fault together with accessible set to true. A later SetAccessible
      // for the path drops the fault again.
      answers_[filePath] = Answer{true, fault};
   }

   // Every call throws Plexo::Fault::HostCommunication while set.
   void SetThrows(bool throws)
   {
      std::lock_guard<std::mutex> hold(lock_);
      throws_ = throws;
   }

   // The paths of every call, in order.
   std::vector<std::vector<std::string>> GetCalls()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return calls_;
   }

   void CheckVmFileAccessibility(const std::vector<std::string>& paths,
                                 Lattix::Ref<AccessibilityResults>& out) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      // Recorded before the throw, so a refused call is in the record too.
      calls_.push_back(paths);
      if (throws_) {
         OvoInvtHost::ThrowHostCommunication("The stand-in host refused the file check");
      }
      Lattix::Ref<AccessibilityResults> results(AccessibilityResults::Create());
      // Results follow the order of the paths, and a path named twice gets two results.
      for (const std::string& path : paths) {
         Lattix::Ref<Zeb::Host::DatastoreSystem::VmFileAccessibilityResult> result(
            Zeb::Host::DatastoreSystem::VmFileAccessibilityResult::Create());
         result->SetVmId(path);
         auto found = answers_.find(path);
         result->SetAccessible(found == answers_.end() || found->second.accessible);
         if (found != answers_.end() && found->second.fault) {
            result->SetError(found->second.fault.Get());
         }
         results->Append(result.Get());
      }
      // Assigned last, so a call that throws leaves the caller's reference as it was.
      out = results;
   }

private:
   struct Answer {
      bool accessible = true;
      Lattix::Ref<Plexo::MethodFault> fault;
   };

   std::mutex lock_;
   std::map<std::string, Answer> answers_;
   bool throws_ = false;
   std::vector<std::vector<std::string>> calls_;
};

} // namespace Hal
} // namespace OvoStandin
