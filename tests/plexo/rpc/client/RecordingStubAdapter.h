/*
 * Serves client tests as an adapter without any transport: each invoke operation first appends a
 * record of its arguments to a list and then gives a prepared reply. The two blocking operations
 * go through Answer, which throws the failure if one is set and otherwise returns the answer. The
 * two asynchronous ones pass the answer to the completion before they return. A test therefore
 * sets the reply before it makes the call.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MoRef.h"

namespace PlexoTest {

// A stub adapter that records every call and answers the result it is given;
// the asynchronous operations complete at once on the calling thread.
class RecordingStubAdapter : public Plexo::StubAdapterWithServerGuid, public Lattix::ObjectImpl {
public:
   // The object reference and the context are held by Ref, so a test can look at them after the
   // caller has let go. The method is a plain pointer and has to outlive the record.
   struct Call {
      std::string operation;
      Lattix::Ref<Plexo::MoRef> moRef;
      Plexo::ManagedMethod* method;
      Plexo::MethodArguments arguments;
      Lattix::Ref<Plexo::RequestContext> context;
   };

   void Invoke(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override
   {
      // Recording comes first, so a call that ends in the failure is in the list too.
      Record("Invoke", moRef, method, arguments, context);
      Answer(result);
   }
   void InvokeAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                     Plexo::RequestContext* context, Lattix::Ref<Plexo::Any>& result) override
   {
      Record("InvokeAsTask", moRef, method, arguments, context);
      Answer(result);
   }
   void InvokeAsync(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                    Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                    Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
      Record("InvokeAsync", moRef, method, arguments, context);
      // Runs inside the call, so whatever the completion does has happened when InvokeAsync
      // returns. The scheduled item is left as the caller passed it.
      completion(nullptr, nullptr, answer.Get());
   }
   void InvokeAsyncAsTask(Plexo::MoRef* moRef, Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                          Plexo::RequestContext* context, const Plexo::StubCompletion& completion,
                          Lattix::Ref<Lattix::System::ScheduledItem>&) override
   {
      Record("InvokeAsyncAsTask", moRef, method, arguments, context);
      completion(nullptr, nullptr, answer.Get());
   }
   void GetBindingInfo(const std::type_info&, Lattix::Ref<Lattix::System::BindingInfo>&,
                       Lattix::Ref<Lattix::System::BindingInfo>&) override
   {
   }

   // What every call answers: the failure when set, else the answer.
   Lattix::Ref<Plexo::Any> answer;
   std::unique_ptr<Lattix::Exception> failure;
   std::vector<Call> calls;

private:
   void Answer(Lattix::Ref<Plexo::Any>& result)
   {
      if (failure) {
         // A throw expression on the dereferenced pointer would copy it as a plain
         // Lattix::Exception. The failure stays set, so later blocking calls fail as well until a
         // test clears it.
         failure->Throw();
      }
      result = answer;
   }

   void Record(const char* operation, Plexo::MoRef* moRef, Plexo::ManagedMethod* method,
               const Plexo::MethodArguments& arguments, Plexo::RequestContext* context)
   {
      calls.push_back(Call{operation, Lattix::Ref<Plexo::MoRef>(moRef), method, arguments,
                           Lattix::Ref<Plexo::RequestContext>(context)});
   }
};

} // namespace PlexoTest
