/*
 * Plays the host behind a stub adapter, so a test decides what each call returns or throws.
 * Synchronous calls are recorded, look up their scripted reply and return or throw at once.
 * Asynchronous calls are recorded and queued, and the test takes them out and runs their
 * completions itself. The scripts, the records and the queue share one mutex, so a test can script
 * and inspect while other threads call.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace HalCnxTest {

// A host agent in a table: each call is answered by what was scripted for
// "moId.method" (the method's own name, accessors by property name), else
// for the method name alone, else with nothing. It records "moId.method" of
// every call. Asynchronous calls wait in a queue until the test completes them.
class ScriptedHostAdapter : public Plexo::StubAdapterWithServerGuid, public Lattix::ObjectImpl {
public:
   // A queued asynchronous call with all that a test needs to finish it: the recorded key, the
   // arguments and the completion to run.
   struct Pending {
      std::string call;
      Plexo::MethodArguments arguments;
      Plexo::StubCompletion completion;
   };

   void Answer(const std::string& key, Plexo::Any* value) { Set(key, Reply{value, nullptr, nullptr}); }
   // Successive calls take successive values; the last one repeats.
   void AnswerInTurn(const std::string& key, const std::vector<Lattix::Ref<Plexo::Any>>& values)
   {
      std::lock_guard<std::mutex> hold(lock_);
      // The key has to be the full "moId.method", because Take does not look up turns by method
      // name alone. An empty list has no effect on calls, which then fall back to the single
      // replies.
      turns_[key] = std::deque<Lattix::Ref<Plexo::Any>>(values.begin(), values.end());
   }
   void Fault(const std::string& key, Plexo::MethodFault* fault) { Set(key, Reply{nullptr, fault, nullptr}); }
   void Fail(const std::string& key, const Lattix::Exception& failure)
   {
      // The clone lets the script outlive the caller's exception, which is often a temporary.
      Set(key, Reply{nullptr, nullptr, std::shared_ptr<Lattix::Exception>(failure.Clone())});
   }

   std::vector<std::string> Calls() const
   {
      // Returns a copy, so the caller can walk through it without the lock while further calls are
      // recorded.
      std::lock_guard<std::mutex> hold(lock_);
      return calls_;
   }
   // The arguments of the last call recorded under that key.
   Plexo::MethodArguments ArgumentsOf(const std::string& call) const
   {
      std::lock_guard<std::mutex> hold(lock_);
      // Searches from the newest entry back. An unknown key gives empty arguments, just as a call
      // made without arguments does, so use Count to tell the two apart.
      for (auto entry = arguments_.rbegin(); entry != arguments_.rend(); ++entry) {
         if (entry->first == call) {
            return entry->second;
         }
      }
      return {};
   }
   size_t Count(const std::string& call) const
   {
      std::lock_guard<std::mutex> hold(lock_);
      size_t count = 0;
      for (const std::string& made : calls_) {
         count += made == call ? 1 : 0;
      }
      return count;
   }
   void ClearCalls()
   {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.clear();
      arguments_.clear();
   }
   size_t PendingCount() const
   {
      std::lock_guard<std::mutex> hold(lock_);
      return pending_.size();
   }
   // Takes the oldest queued call. The queue must not be empty, so check PendingCount first. The
   // completion is left to the caller, outside the lock, and may therefore call this adapter
   // again.
   Pending TakePending()
   {
      std::lock_guard<std::mutex> hold(lock_);
      Pending first = pending_.front();
      pending_.pop_front();
      return first;
   }
   int ResetCount() const { return resets_; }

   void Invoke(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Plexo::RequestContext*, Lattix::Ref<Plexo::Any>& result) override
   {
      result = Take(moRef, method, arguments);
   }
   void InvokeAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Plexo::RequestContext*, Lattix::Ref<Plexo::Any>& result) override
   {
      result = Take(moRef, method, arguments);
   }
   void InvokeAsync(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                    Plexo::RequestContext*, const Plexo::StubCompletion& completion,
                    Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
      // Scripted answers, faults and failures play no part here: the outcome is whatever the test
      // passes to the completion. The scheduled item is left as the caller gave it.
      std::lock_guard<std::mutex> hold(lock_);
      const std::string call = KeyOf(moRef, method);
      calls_.push_back(call);
      arguments_.emplace_back(call, arguments);
      pending_.push_back(Pending{call, arguments, completion});
   }
   void InvokeAsyncAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                          Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>& item) override
   {
      // Recorded and queued like the plain asynchronous call, so the records do not tell the two
      // apart.
      InvokeAsync(moRef, method, arguments, context, completion, item);
   }
   // The reason is ignored; both forms of Reset raise the same counter.
   void Reset(const Lattix::Exception*) override { ++resets_; }
   void Reset() override { ++resets_; }
   void GetBindingInfo(const std::type_info&, Lattix::Ref<Lattix::System::BindingInfo>&,
                       Lattix::Ref<Lattix::System::BindingInfo>&) override
   {
   }

protected:
   // Being protected, the destructor rules out instances on the stack and a direct delete from
   // outside; hold the adapter in a Ref.
   ~ScriptedHostAdapter() override = default;

private:
   // The scripting methods fill at most one field. With all of them empty the call returns a null
   // result.
   struct Reply {
      Lattix::Ref<Plexo::Any> value;
      Lattix::Ref<Plexo::MethodFault> fault;
      std::shared_ptr<Lattix::Exception> failure;
   };

   static std::string KeyOf(Plexo::MoRef* moRef, Plexo::ManagedMethod* method)
   {
      // A null reference gives a key such as "?.reboot", so the call is still recorded.
      return (moRef != nullptr ? moRef->GetId() : std::string("?")) + "." + method->GetName();
   }

   void Set(const std::string& key, Reply reply)
   {
      std::lock_guard<std::mutex> hold(lock_);
      // Take looks at turns before replies, so leftover turns would hide the reply set here.
      // AnswerInTurn needs no such step, as its values win over a reply already stored.
      turns_.erase(key);
      replies_[key] = std::move(reply);
   }

   Lattix::Ref<Plexo::Any> Take(Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                const Plexo::MethodArguments& arguments)
   {
      Reply reply;
      {
         // The reply is copied under the lock and raised after it is released, so a script changed
         // meanwhile does not affect this call.
         std::lock_guard<std::mutex> hold(lock_);
         const std::string call = KeyOf(moRef, method);
         calls_.push_back(call);
         arguments_.emplace_back(call, arguments);
         auto turn = turns_.find(call);
         if (turn != turns_.end() && !turn->second.empty()) {
            Lattix::Ref<Plexo::Any> value = turn->second.front();
            // With the values A and B, the first call returns A and removes it; the second and
            // later calls return B, because the last value stays in the queue.
            if (turn->second.size() > 1) {
               turn->second.pop_front();
            }
            return value;
         }
         // For "host-1.reboot" the exact key is tried first and then "reboot", so one entry can
         // serve every object while a single object overrides it.
         auto found = replies_.find(call);
         if (found == replies_.end()) {
            found = replies_.find(method->GetName());
         }
         if (found != replies_.end()) {
            reply = found->second;
         }
      }
      if (reply.fault) {
         reply.fault->RaiseException();
      }
      if (reply.failure) {
         reply.failure->Throw();
      }
      return reply.value;
   }

   mutable std::mutex lock_;
   std::map<std::string, Reply> replies_;
   std::map<std::string, std::deque<Lattix::Ref<Plexo::Any>>> turns_;
   std::vector<std::string> calls_;
   // Kept in step with calls_: each call adds one entry to both, and ClearCalls empties them
   // together.
   std::vector<std::pair<std::string, Plexo::MethodArguments>> arguments_;
   std::deque<Pending> pending_;
   int resets_ = 0;
};

} // namespace HalCnxTest
