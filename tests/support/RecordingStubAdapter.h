#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace OvoTest {

// A stub adapter that sends nothing anywhere: it records every call (which
// operation, the reference, the method descriptor, the arguments, the request
// context) and answers what it was told to for the method's wire name, else
// the default answer. An answer is a value (null: none), a fault, raised as
// the fault's own exception, or any other exception. The asynchronous
// operations complete at once on the calling thread.
class RecordingStubAdapter : public Plexo::StubAdapterWithServerGuid, public Lattix::ObjectImpl {
public:
   struct Call {
      std::string operation;
      Lattix::Ref<Plexo::MoRef> moRef;
      Plexo::ManagedMethod* method = nullptr;
      Plexo::MethodArguments arguments;
      Lattix::Ref<Plexo::RequestContext> context;
   };

   // What calls of the method with that wire name answer; replaces an earlier answer.
   void Answer(const std::string& wireName, Plexo::Any* value) { Set(wireName, Reply{value, nullptr, nullptr}); }
   void Fault(const std::string& wireName, Plexo::MethodFault* fault) { Set(wireName, Reply{nullptr, fault, nullptr}); }
   void Fail(const std::string& wireName, const Lattix::Exception& failure)
   {
      Set(wireName, Reply{nullptr, nullptr, std::shared_ptr<Lattix::Exception>(failure.Clone())});
   }
   // What every other call answers (at first: nothing).
   void AnswerOthers(Plexo::Any* value)
   {
      std::lock_guard<std::mutex> hold(lock_);
      others_ = Reply{value, nullptr, nullptr};
   }

   std::vector<Call> Calls() const
   {
      std::lock_guard<std::mutex> hold(lock_);
      return calls_;
   }
   void ClearCalls()
   {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.clear();
   }

   // One line per call: the operation, the method's full and wire names, then
   // each argument by parameter name in the text form that hides secrets.
   static std::string Dump(const Call& call)
   {
      std::string text = call.operation + " " + call.method->GetFullName() + " \"" + call.method->GetWsdlName() + "\"";
      const std::vector<Plexo::DataField*>& parameters = call.method->GetParameters();
      for (size_t i = 0; i < call.arguments.size(); ++i) {
         const Plexo::DataField* parameter = i < parameters.size() ? parameters[i] : nullptr;
         text += "\n   " + (parameter != nullptr ? parameter->GetName() : "#" + std::to_string(i)) + ": ";
         const Plexo::Any* value = call.arguments[i].Get();
         if (parameter != nullptr && Plexo::IsHiddenField(parameter)) {
            text += "(not shown)";
         } else if (value == nullptr) {
            text += "(null)";
         } else {
            text += Plexo::SerializeAsText(value, Plexo::TEXT_SINGLE_LINE | Plexo::TEXT_HIDE_SECRETS);
         }
      }
      return text;
   }

   void Invoke(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override
   {
      result = Take("Invoke", moRef, method, arguments, context);
   }
   void InvokeAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override
   {
      result = Take("InvokeAsTask", moRef, method, arguments, context);
   }
   void InvokeAsync(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                    Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                    Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
      Complete("InvokeAsync", moRef, method, arguments, context, completion);
   }
   void InvokeAsyncAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                          Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
      Complete("InvokeAsyncAsTask", moRef, method, arguments, context, completion);
   }
   void GetBindingInfo(const std::type_info&, Lattix::Ref<Lattix::System::BindingInfo>&,
                       Lattix::Ref<Lattix::System::BindingInfo>&) override
   {
   }

protected:
   ~RecordingStubAdapter() override = default;

private:
   struct Reply {
      Lattix::Ref<Plexo::Any> value;
      Lattix::Ref<Plexo::MethodFault> fault;
      std::shared_ptr<Lattix::Exception> failure;
   };

   void Set(const std::string& wireName, Reply reply)
   {
      std::lock_guard<std::mutex> hold(lock_);
      replies_[wireName] = std::move(reply);
   }

   // Records the call and finds its reply.
   Reply Record(const char* operation, Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                const Plexo::MethodArguments& arguments, Plexo::RequestContext* context)
   {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(Call{operation, Lattix::Ref<Plexo::MoRef>(moRef), method, arguments,
                            Lattix::Ref<Plexo::RequestContext>(context)});
      auto found = method != nullptr ? replies_.find(method->GetWsdlName()) : replies_.end();
      return found != replies_.end() ? found->second : others_;
   }

   Lattix::Ref<Plexo::Any> Take(const char* operation, Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                                const Plexo::MethodArguments& arguments, Plexo::RequestContext* context)
   {
      Reply reply = Record(operation, moRef, method, arguments, context);
      if (reply.fault) {
         reply.fault->RaiseException();
      }
      if (reply.failure) {
         reply.failure->Throw();
      }
      return reply.value;
   }

   void Complete(const char* operation, Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
                 const Plexo::MethodArguments& arguments, Plexo::RequestContext* context,
                 const Plexo::StubCompletion& completion)
   {
      Reply reply = Record(operation, moRef, method, arguments, context);
      std::unique_ptr<Lattix::Exception> failure(
         reply.fault ? reply.fault->CreateException() : reply.failure ? reply.failure->Clone() : nullptr);
      completion(nullptr, failure.get(), failure ? nullptr : reply.value.Get());
   }

   mutable std::mutex lock_;
   std::map<std::string, Reply> replies_;
   Reply others_;
   std::vector<Call> calls_;
};

} // namespace OvoTest
