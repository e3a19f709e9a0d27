#pragma once

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {

// The base of every API fault. A fault travels inside its exception class;
// a handler for MethodFault::Exception catches every fault.
class MethodFault : public DynamicData {
public:
   // Holds a reference to the fault; the text is
   // "Message is: %1,\nFault cause: %2\nFault Messages are:\n%3\n".
   class Exception : public Lattix::Exception {
   public:
      explicit Exception(MethodFault* fault);
      Exception(const Exception& other) = default;
      ~Exception() override;

      MethodFault* GetFault() const { return fault_.Get(); }

      LATTIX_EXCEPTION_CLONE_THROW(Exception)

   protected:
      // For subclasses that build the text themselves.
      Exception(MethodFault* fault, const std::string& message);

   private:
      Lattix::Ref<MethodFault> fault_;
   };

   // The property indexes of the descriptor's accessors.
   enum : int32_t { FAULT_CAUSE = 0, FAULT_MESSAGE = 1 };

   static MethodFault* Create() { return new MethodFault(); }
   static DataArray<MethodFault>* CreateArray() { return DataArray<MethodFault>::Create(); }
   static Type* GetStaticType();

   Type* GetType() const override;
   Any* Clone() const override { return new MethodFault(*this); }
   bool Equals(const Any* other, bool partial) const override;
   DataObjectType* GetDataObjectType() const override;

   // Throws a new exception of the fault's own class holding this fault.
   [[noreturn]] virtual void RaiseException() const;
   // RaiseException where control must not come back.
   [[noreturn]] void Throw() const;
   // A new heap exception holding this fault, not thrown.
   virtual Lattix::Exception* CreateException() const;

   // The fault's text; not a schema property.
   const std::string& GetMessage() const { return message_; }
   void SetMessage(const std::string& message) { message_ = message; }

   MethodFault* GetFaultCause() const { return faultCause_.Get(); }
   void SetFaultCause(MethodFault* cause) { faultCause_ = cause; }

   // Null or a non-empty array of "pandl.LocalizableMessage"; an empty array counts as unset.
   DataArrayBase* GetFaultMessageStorage() const;
   // Creates the empty array (of the "pandl.LocalizableMessage" type in the
   // type map) when none is held.
   DataArrayBase* GetFaultMessage() const;
   // Null clears; anything but an array of "pandl.LocalizableMessage" throws the type mismatch.
   void SetFaultMessage(Any* messages);

   // Exchange the stored value with the reference (for the descriptor's swap).
   void SwapFaultCause(Lattix::Ref<Any>& other);
   void SwapFaultMessage(Lattix::Ref<Any>& other);

protected:
   MethodFault() = default;
   // Message copied, cause and messages cloned.
   MethodFault(const MethodFault& other);

   std::string message_;
   Lattix::Ref<MethodFault> faultCause_;
   // Installed by compare-and-swap when the getter creates it.
   mutable std::atomic<DataArrayBase*> faultMessage_{nullptr};

   ~MethodFault() override;
};

// The base of the faults any method may raise.
class RuntimeFault : public MethodFault {
public:
   class Exception : public MethodFault::Exception {
   public:
      explicit Exception(RuntimeFault* fault) : MethodFault::Exception(fault) {}
      LATTIX_EXCEPTION_CLONE_THROW(Exception)
   };

   static RuntimeFault* Create() { return new RuntimeFault(); }
   static DataArray<RuntimeFault>* CreateArray() { return DataArray<RuntimeFault>::Create(); }
   static Type* GetStaticType();

   Type* GetType() const override;
   Any* Clone() const override { return new RuntimeFault(*this); }
   DataObjectType* GetDataObjectType() const override;

   [[noreturn]] void RaiseException() const override;
   Lattix::Exception* CreateException() const override;

protected:
   RuntimeFault() = default;
   RuntimeFault(const RuntimeFault& other) = default;
};

struct DataObjectDescriptor;

namespace Detail {
// The descriptors of the two built-in fault types.
const DataObjectDescriptor* GetMethodFaultDescriptor();
const DataObjectDescriptor* GetRuntimeFaultDescriptor();
} // namespace Detail

} // namespace Plexo
