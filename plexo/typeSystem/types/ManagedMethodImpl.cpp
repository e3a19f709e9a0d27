#include <cctype>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

std::string AccessorName(const FieldRecord* record)
{
   std::string name = record->name;
   if (!name.empty()) {
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
   }
   return (record->type->kind == KIND_BOOLEAN ? "Is" : "Get") + name;
}

} // namespace

ManagedMethodImpl::ManagedMethodImpl(const MethodRecord* record, ManagedObjectType* declaringType,
                                     InvokeFunction invoke, int32_t dispatchIndex)
   : declaringType_(declaringType),
     property_(nullptr),
     name_(record->name),
     wsdlName_(record->wsdlName),
     privId_(record->privId != nullptr ? record->privId : ""),
     task_(record->task != 0),
     internal_(record->internal != 0),
     dispatchIndex_(dispatchIndex),
     index_(-1),
     faults_(record->faults),
     faultTypes_(nullptr),
     invoke_(invoke),
     fullName_(declaringType->GetName() + "." + record->name),
     version_(Detail::GetVersionByName(record->versionName))
{
   if (record->privilegesByType != nullptr) {
      privilegesByType_.reset(new std::unordered_map<std::string, std::string>());
      privilegesByType_->max_load_factor(1.0f);
      for (const TypePrivilege* pair = record->privilegesByType; pair->typeName != nullptr; ++pair) {
         (*privilegesByType_)[pair->typeName] = pair->privId != nullptr ? pair->privId : "";
      }
   }
   if (record->parameters != nullptr) {
      for (const FieldRecord* parameter = record->parameters; parameter->name != nullptr; ++parameter) {
         parameters_.emplace_back(new FieldImpl<DataField>(parameter));
         parameterList_.push_back(parameters_.back().get());
      }
   }
   if (record->result.type != nullptr) {
      result_.reset(new FieldImpl<DataField>(&record->result));
   }
}

ManagedMethodImpl::ManagedMethodImpl(ManagedPropertyImpl* property, const FieldRecord* record,
                                     ManagedObjectType* declaringType, InvokeFunction invoke, int32_t dispatchIndex)
   : declaringType_(declaringType),
     property_(property),
     name_(AccessorName(record)),
     wsdlName_(name_),
     privId_(record->privId != nullptr ? record->privId : ""),
     task_(false),
     internal_(false),
     dispatchIndex_(dispatchIndex),
     index_(-1),
     faults_(nullptr),
     result_(new FieldImpl<DataField>(record)),
     faultTypes_(nullptr),
     invoke_(invoke),
     fullName_(declaringType->GetName() + "." + name_),
     version_(Detail::GetVersionByName(record->versionName))
{
}

ManagedMethodImpl::~ManagedMethodImpl()
{
   delete faultTypes_.load(std::memory_order_acquire);
}

const std::string& ManagedMethodImpl::GetPrivId(const Type* type) const
{
   if (privilegesByType_ != nullptr && type != nullptr) {
      auto found = privilegesByType_->find(type->GetName());
      if (found != privilegesByType_->end()) {
         return found->second;
      }
   }
   return privId_;
}

ManagedProperty* ManagedMethodImpl::GetProperty() const
{
   return property_;
}

void ManagedMethodImpl::GetFaults(std::vector<DataObjectType*>& out) const
{
   std::vector<DataObjectType*>* installed = faultTypes_.load(std::memory_order_acquire);
   if (installed == nullptr) {
      std::unique_ptr<std::vector<DataObjectType*>> built(new std::vector<DataObjectType*>());
      for (const TypeRef* const* fault = faults_; fault != nullptr && *fault != nullptr; ++fault) {
         built->push_back(NarrowToType<DataObjectType>(TypeMap::GetType((*fault)->name)));
      }
      if (faultTypes_.compare_exchange_strong(installed, built.get(), std::memory_order_acq_rel)) {
         installed = built.release();
      }
   }
   out = *installed;
}

void ManagedMethodImpl::Invoke(Lattix::Object* target, const MethodArguments& arguments,
                               Lattix::Ref<Any>& result) const
{
   InvokeMixin* mixin = target != nullptr ? dynamic_cast<InvokeMixin*>(target) : nullptr;
   if (mixin != nullptr) {
      mixin->Invoke(this, arguments, result);
      return;
   }
   InvokeLocal(target, arguments, result);
}

void ManagedMethodImpl::InvokeLocal(Lattix::Object* target, const MethodArguments& arguments,
                                    Lattix::Ref<Any>& result) const
{
   LATTIX_ASSERT(invoke_ != nullptr);
   invoke_(target, dispatchIndex_, arguments, result, this);
}

bool ManagedMethodImpl::IsVisibleIn(const Version* version) const
{
   return Detail::IsVersionCompatible(version, version_);
}

bool ManagedMethodImpl::IsCallableIn(const Version* version) const
{
   bool callable = IsVisibleIn(version);
   if (callable && internal_ && version != nullptr && !version->IsInternal()) {
      Lattix::Service::Logger* logger = GetTypeSystemLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
                                      "Internal method \"%1\" is invoked using public version \"%2\". Calling anyway.",
                                      name_, version->GetKey());
      }
   }
   return callable;
}

Type* ManagedMethodImpl::GetTaskType() const
{
   return version_->GetTaskType();
}

ManagedPropertyImpl::ManagedPropertyImpl(const FieldRecord* record, ManagedObjectType* declaringType,
                                         InvokeFunction invoke, int32_t dispatchIndex)
   : FieldImpl<ManagedProperty>(record), declaringType_(declaringType), index_(-1)
{
   if ((record->flags & FIELD_READ_ONLY) == 0) {
      throw Lattix::TypeMismatchException("Managed properties must be read-only");
   }
   accessor_ = new ManagedMethodImpl(this, record, declaringType, invoke, dispatchIndex);
}

ManagedPropertyImpl::~ManagedPropertyImpl() = default;

} // namespace Plexo
