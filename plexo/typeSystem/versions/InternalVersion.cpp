#include "lattix/main/Panic.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {
const char* const INTERNAL_PREFIX = "internal";
}

InternalVersion::InternalVersion(OfficialVersion* official)
   : Version(official->GetNamespaceIndex(), official->GetKind(), official->GetFlags() | VERSION_FLAG_INTERNAL),
     official_(official)
{
   if (!official->GetWireNamespace().empty()) {
      wireNamespace_ = INTERNAL_PREFIX + official->GetWireNamespace();
   }
   altNamespace_ = INTERNAL_PREFIX + official->GetAltNamespace();
   ComputeKey(official->GetWireId());
}

const std::string& InternalVersion::GetName() const
{
   return official_->GetName();
}

const std::string& InternalVersion::GetWireId() const
{
   return official_->GetWireId();
}

bool InternalVersion::IsCompatible(const Version* other) const
{
   LATTIX_ASSERT(other != nullptr);
   if (!other->IsInternal()) {
      LATTIX_ASSERT(dynamic_cast<const OfficialVersion*>(other) != nullptr);
      return official_->IsCompatible(other);
   }
   const InternalVersion* internal = dynamic_cast<const InternalVersion*>(other);
   LATTIX_ASSERT(internal != nullptr);
   return official_->IsCompatible(internal->official_);
}

std::vector<Version*> InternalVersion::GetAncestors() const
{
   std::vector<Version*> ancestors = official_->GetAncestors();
   for (Version*& ancestor : ancestors) {
      ancestor = ancestor->GetInternalVersion();
   }
   return ancestors;
}

Type* InternalVersion::GetTypeByWsdlName(const std::string& name) const
{
   return official_->GetTypeByWsdlName(name);
}

ManagedMethod* InternalVersion::GetMethodByWsdlName(const std::string& name) const
{
   return official_->GetMethodByWsdlName(name);
}

Type* InternalVersion::GetTaskType() const
{
   return official_->GetTaskType();
}

InternalVersion* InternalVersion::GetInternalVersion() const
{
   return const_cast<InternalVersion*>(this);
}

Type* InternalVersion::FindLateType(const std::string& name) const
{
   return official_->FindLateType(name);
}

ManagedMethod* InternalVersion::FindLateMethod(const std::string& name) const
{
   return official_->FindLateMethod(name);
}

} // namespace Plexo
