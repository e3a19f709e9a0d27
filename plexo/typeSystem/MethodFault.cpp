#include "plexo/typeSystem/MethodFault.h"

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

const char* const LOCALIZABLE_MESSAGE = "pandl.LocalizableMessage";

std::string BuildExceptionText(const MethodFault* fault)
{
   const Any* messages = fault->GetFaultMessageStorage();
   return Lattix::FormatToString("Message is: %1,\nFault cause: %2\nFault Messages are:\n%3\n", fault->GetMessage(),
                                 fault->GetType()->GetName(),
                                 ValueArg(messages));
}

bool IsLocalizableMessageArray(const Any* value)
{
   const DataArrayBase* array = dynamic_cast<const DataArrayBase*>(value);
   return array != nullptr && array->GetElementType()->GetName() == LOCALIZABLE_MESSAGE;
}

// Null passes: it clears the messages.
void CheckFaultMessages(const Any* messages)
{
   if (messages != nullptr && !IsLocalizableMessageArray(messages)) {
      throw Lattix::TypeMismatchException(std::string("Type Mismatch: expected: ") + LOCALIZABLE_MESSAGE +
                                          "[], found: " + messages->GetType()->GetName());
   }
}

} // namespace

MethodFault::Exception::Exception(MethodFault* fault) : Lattix::Exception(BuildExceptionText(fault)), fault_(fault)
{
}

MethodFault::Exception::Exception(MethodFault* fault, const std::string& message)
   : Lattix::Exception(message), fault_(fault)
{
}

MethodFault::Exception::~Exception() = default;

MethodFault::MethodFault(const MethodFault& other) : DynamicData(other), message_(other.message_)
{
   if (other.faultCause_) {
      faultCause_ = static_cast<MethodFault*>(other.faultCause_->Clone());
   }
   const DataArrayBase* messages = other.faultMessage_.load(std::memory_order_acquire);
   if (messages != nullptr) {
      DataArrayBase* clone = static_cast<DataArrayBase*>(messages->Clone());
      clone->IncRef();
      faultMessage_.store(clone, std::memory_order_release);
   }
}

MethodFault::~MethodFault()
{
   DataArrayBase* messages = faultMessage_.load(std::memory_order_acquire);
   if (messages != nullptr) {
      messages->DecRef();
   }
}

Type* MethodFault::GetStaticType()
{
   return GetMethodFaultType();
}

Type* MethodFault::GetType() const
{
   return GetMethodFaultType();
}

DataObjectType* MethodFault::GetDataObjectType() const
{
   return GetMethodFaultType();
}

bool MethodFault::Equals(const Any* other, bool partial) const
{
   if (other == nullptr) {
      return false;
   }
   const MethodFault* fault = NarrowToType<MethodFault>(other);
   return DynamicData::Equals(other, partial) && message_ == fault->message_ &&
          AnyEquals(faultCause_.Get(), fault->faultCause_.Get(), 0, partial) &&
          AnyEquals(faultMessage_.load(std::memory_order_acquire), fault->faultMessage_.load(std::memory_order_acquire),
                    1, partial);
}

void MethodFault::RaiseException() const
{
   throw Exception(const_cast<MethodFault*>(this));
}

void MethodFault::Throw() const
{
   RaiseException();
   LATTIX_NOT_REACHED();
}

Lattix::Exception* MethodFault::CreateException() const
{
   return new Exception(const_cast<MethodFault*>(this));
}

DataArrayBase* MethodFault::GetFaultMessageStorage() const
{
   DataArrayBase* messages = faultMessage_.load(std::memory_order_acquire);
   if (messages == nullptr || messages->GetLength() == 0) {
      return nullptr;
   }
   return messages;
}

DataArrayBase* MethodFault::GetFaultMessage() const
{
   DataArrayBase* installed = faultMessage_.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return installed;
   }
   Lattix::Ref<Any> created;
   NarrowToType<DataObjectType>(TypeMap::GetType(LOCALIZABLE_MESSAGE))->CreateArrayInstance(created);
   DataArrayBase* array = static_cast<DataArrayBase*>(created.Get());
   array->IncRef();
   if (faultMessage_.compare_exchange_strong(installed, array, std::memory_order_acq_rel)) {
      return array;
   }
   array->DecRef();
   return installed;
}

void MethodFault::SetFaultMessage(Any* messages)
{
   CheckFaultMessages(messages);
   DataArrayBase* array = static_cast<DataArrayBase*>(messages);
   if (array != nullptr) {
      array->IncRef();
   }
   DataArrayBase* old = faultMessage_.exchange(array, std::memory_order_acq_rel);
   if (old != nullptr) {
      old->DecRef();
   }
}

void MethodFault::SwapFaultCause(Lattix::Ref<Any>& other)
{
   if (other && dynamic_cast<MethodFault*>(other.Get()) == nullptr) {
      const auto& found = *other.Get();
      Lattix::ThrowTypeMismatch(typeid(MethodFault), typeid(found));
   }
   Lattix::Ref<MethodFault> incoming(static_cast<MethodFault*>(other.Get()));
   other = faultCause_.Get();
   faultCause_ = incoming;
}

void MethodFault::SwapFaultMessage(Lattix::Ref<Any>& other)
{
   // Refused before anything moves, so the caller keeps its value.
   CheckFaultMessages(other.Get());
   Lattix::Ref<Any> incoming(other);
   other = faultMessage_.load(std::memory_order_acquire);
   SetFaultMessage(incoming.Get());
}

Type* RuntimeFault::GetStaticType()
{
   return GetRuntimeFaultType();
}

Type* RuntimeFault::GetType() const
{
   return GetRuntimeFaultType();
}

DataObjectType* RuntimeFault::GetDataObjectType() const
{
   return GetRuntimeFaultType();
}

void RuntimeFault::RaiseException() const
{
   throw Exception(const_cast<RuntimeFault*>(this));
}

Lattix::Exception* RuntimeFault::CreateException() const
{
   return new Exception(const_cast<RuntimeFault*>(this));
}

// The accessor functions of the "pandl.MethodFault" descriptor, by property index.
namespace {

MethodFault* AsFault(DataObject* object)
{
   return NarrowToType<MethodFault>(static_cast<Any*>(object));
}

const MethodFault* AsFault(const DataObject* object)
{
   return NarrowToType<MethodFault>(static_cast<const Any*>(object));
}

void FaultGet(const DataObject* object, int32_t index, void* out)
{
   const MethodFault* fault = AsFault(object);
   Lattix::Ref<Any>& result = *static_cast<Lattix::Ref<Any>*>(out);
   switch (index) {
   case MethodFault::FAULT_CAUSE:
      result = fault->GetFaultCause();
      return;
   case MethodFault::FAULT_MESSAGE:
      result = fault->GetFaultMessage();
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

const void* FaultGetStorage(const DataObject* object, int32_t index)
{
   const MethodFault* fault = AsFault(object);
   switch (index) {
   case MethodFault::FAULT_CAUSE:
      return static_cast<const Any*>(fault->GetFaultCause());
   case MethodFault::FAULT_MESSAGE:
      return static_cast<const Any*>(fault->GetFaultMessageStorage());
   default:
      LATTIX_NOT_REACHED();
   }
}

void FaultSet(DataObject* object, int32_t index, const void* value)
{
   MethodFault* fault = AsFault(object);
   Any* newValue = *static_cast<Any* const*>(value);
   switch (index) {
   case MethodFault::FAULT_CAUSE:
      fault->SetFaultCause(NarrowToType<MethodFault>(newValue));
      return;
   case MethodFault::FAULT_MESSAGE:
      fault->SetFaultMessage(newValue);
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

void FaultSwap(DataObject* object, int32_t index, void* value)
{
   MethodFault* fault = AsFault(object);
   Lattix::Ref<Any>& other = *static_cast<Lattix::Ref<Any>*>(value);
   switch (index) {
   case MethodFault::FAULT_CAUSE:
      fault->SwapFaultCause(other);
      return;
   case MethodFault::FAULT_MESSAGE:
      fault->SwapFaultMessage(other);
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

bool FaultIsSet(const DataObject* object, int32_t index)
{
   return FaultGetStorage(object, index) != nullptr;
}

void FaultUnset(DataObject* object, int32_t index)
{
   MethodFault* fault = AsFault(object);
   switch (index) {
   case MethodFault::FAULT_CAUSE:
      fault->SetFaultCause(nullptr);
      return;
   case MethodFault::FAULT_MESSAGE:
      fault->SetFaultMessage(nullptr);
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

DataObject* CreateMethodFault()
{
   return MethodFault::Create();
}

DataArrayBase* CreateMethodFaultArray()
{
   return MethodFault::CreateArray();
}

DataObject* CreateRuntimeFault()
{
   return RuntimeFault::Create();
}

DataArrayBase* CreateRuntimeFaultArray()
{
   return RuntimeFault::CreateArray();
}

const TypeRef METHOD_FAULT_REF = {KIND_FAULT, "pandl.MethodFault", "MethodFault", "pandl.version.version0"};
const TypeRef RUNTIME_FAULT_REF = {KIND_FAULT, "pandl.RuntimeFault", "RuntimeFault", "pandl.version.version0"};
const TypeRef DYNAMIC_DATA_REF = {KIND_DATA_OBJECT, "pandl.DynamicData", "DynamicData", "pandl.version.version0"};
const TypeRef LOCALIZABLE_MESSAGE_REF = {KIND_DATA_OBJECT, LOCALIZABLE_MESSAGE, "LocalizableMessage",
                                         "pandl.version.version0"};

const FieldRecord METHOD_FAULT_FIELDS[] = {
   {&METHOD_FAULT_REF, FIELD_OPTIONAL, "faultCause", nullptr, "pandl.version.version1"},
   {&LOCALIZABLE_MESSAGE_REF, FIELD_ARRAY | FIELD_OPTIONAL, "faultMessage", nullptr, "pandl.version.version1"},
   {nullptr, 0, nullptr, nullptr, nullptr},
};

const FieldRecord NO_FIELDS[] = {
   {nullptr, 0, nullptr, nullptr, nullptr},
};

const DataObjectDescriptor METHOD_FAULT_DESCRIPTOR = {
   &METHOD_FAULT_REF, &DYNAMIC_DATA_REF, METHOD_FAULT_FIELDS, FaultGet, FaultGetStorage, FaultSet, FaultSwap,
   FaultIsSet, FaultUnset, CreateMethodFault, CreateMethodFaultArray, 0,
};

const DataObjectDescriptor RUNTIME_FAULT_DESCRIPTOR = {
   &RUNTIME_FAULT_REF, &METHOD_FAULT_REF, NO_FIELDS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   CreateRuntimeFault, CreateRuntimeFaultArray, 0,
};

} // namespace

namespace Detail {

const DataObjectDescriptor* GetMethodFaultDescriptor()
{
   return &METHOD_FAULT_DESCRIPTOR;
}

const DataObjectDescriptor* GetRuntimeFaultDescriptor()
{
   return &RUNTIME_FAULT_DESCRIPTOR;
}

} // namespace Detail
} // namespace Plexo
