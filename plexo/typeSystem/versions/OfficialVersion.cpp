#include <mutex>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

// Types and methods registered after start-up. Nothing in this system
// registers late, so the table stays absent and lookups find nothing.
struct OfficialVersion::LateTable {
   std::mutex mutex;
   std::unordered_map<std::string, Type*> types;
   std::unordered_map<std::string, ManagedMethod*> methods;
};

namespace {

std::string FormatAncestors(const std::vector<Version*>& ancestors)
{
   std::string text = "[";
   for (size_t i = 0; i < ancestors.size(); ++i) {
      if (i != 0) {
         text += ", ";
      }
      text += ancestors[i]->GetName() + "|" + ancestors[i]->GetKey();
   }
   return text + "]";
}

} // namespace

OfficialVersion::OfficialVersion(int32_t namespaceIndex, const VersionRecord& record, std::vector<Version*> ancestors)
   : VersionBackend(namespaceIndex, record.kind, record.flags, record.wireId, std::move(ancestors)),
     lateTable_(nullptr),
     name_(record.name),
     taskTypeName_(record.taskTypeName != nullptr ? record.taskTypeName : ""),
     taskType_(nullptr),
     internal_(nullptr)
{
   LATTIX_ASSERT(record.kind >= VERSION_LTS && record.kind <= VERSION_COMPOSITE);
   LATTIX_ASSERT((record.flags & VERSION_FLAG_INTERNAL) == 0);
   ancestors_.push_back(this);
   ancestorSet_.insert(this);
   wireNamespace_ = record.wireNamespace != nullptr ? record.wireNamespace : "";
   altNamespace_ = record.altNamespace != nullptr ? record.altNamespace : "";
   ComputeKey(wireId_);

   Lattix::Service::Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_TRIVIA,
                                   "OfficialVersion@%1, name: %2|%3, kind: %4,\nparents: %5",
                                   static_cast<const void*>(this), name_, key_, GetVersionKindName(kind_),
                                   FormatAncestors(ancestors_));
   }
}

OfficialVersion::~OfficialVersion()
{
   delete lateTable_.load(std::memory_order_acquire);
}

Type* OfficialVersion::GetTaskType() const
{
   if (taskTypeName_.empty()) {
      return nullptr;
   }
   Type* type = taskType_.load(std::memory_order_acquire);
   if (type == nullptr) {
      TypeMap* typeMap = TypeMap::GetInstance();
      LATTIX_ASSERT(typeMap != nullptr && typeMap->IsFinalised());
      type = typeMap->FindType(taskTypeName_);
      // Every writer stores the same value.
      taskType_.store(type, std::memory_order_release);
   }
   return type;
}

OfficialVersion* OfficialVersion::GetOfficialVersion() const
{
   return const_cast<OfficialVersion*>(this);
}

Type* OfficialVersion::FindLateType(const std::string& name) const
{
   LateTable* table = lateTable_.load(std::memory_order_acquire);
   if (table == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> guard(table->mutex);
   auto found = table->types.find(name);
   return found != table->types.end() ? found->second : nullptr;
}

ManagedMethod* OfficialVersion::FindLateMethod(const std::string& name) const
{
   LateTable* table = lateTable_.load(std::memory_order_acquire);
   if (table == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> guard(table->mutex);
   auto found = table->methods.find(name);
   return found != table->methods.end() ? found->second : nullptr;
}

} // namespace Plexo
