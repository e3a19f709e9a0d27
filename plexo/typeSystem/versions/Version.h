#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {

class InternalVersion;
class ManagedMethod;
class OfficialVersion;
class Type;

enum VersionKind : int32_t {
   VERSION_LTS = 0,
   VERSION_DEV = 1,
   VERSION_FEATURE = 2,
   VERSION_DISABLED = 3,
   VERSION_COMPOSITE = 4,
};

// Version flag bits.
enum VersionFlags : uint8_t {
   VERSION_FLAG_INTERNAL = 1,
   // The version claims its namespace in the version map's by-namespace table.
   VERSION_FLAG_CLAIMS_NAMESPACE = 2,
   // Carried unchanged; with it a managed type finds "X_Task" methods also under "X".
   VERSION_FLAG_TASK_ALIAS = 4,
};

// "Lts", "Dev", "Feature", "Disabled", "Composite".
const char* GetVersionKindName(int32_t kind);

// The description of one version in a schema package.
struct VersionRecord {
   const char* name;
   const char* wireNamespace;
   // Empty for the package's disabled version.
   const char* wireId;
   // May be empty.
   const char* taskTypeName;
   const char* altNamespace;
   int32_t kind;
   uint8_t flags;
};

// The version that introduced a type, field or method; IsCompatible decides
// what a peer of a version may see. Official versions and their internal
// twins live for the process; composites while the cache or a caller holds them.
class Version : public Lattix::CommonObject {
public:
   virtual const std::string& GetName() const = 0;
   virtual const std::string& GetWireId() const = 0;
   // Whether everything introduced in other is visible in this version.
   virtual bool IsCompatible(const Version* other) const = 0;
   virtual std::vector<Version*> GetAncestors() const = 0;
   // Never null: logs "Unknown WSDL type: %1" at info level and throws
   // NotFoundException ("Object not found") when nothing matches.
   virtual Type* GetTypeByWsdlName(const std::string& name) const = 0;
   virtual ManagedMethod* GetMethodByWsdlName(const std::string& name) const = 0;
   virtual Type* GetTaskType() const = 0;
   virtual OfficialVersion* GetOfficialVersion() const = 0;
   virtual InternalVersion* GetInternalVersion() const = 0;
   virtual Type* FindLateType(const std::string& name) const = 0;
   virtual ManagedMethod* FindLateMethod(const std::string& name) const = 0;

   std::string ToString() const override { return key_; }

   const std::string& GetWireNamespace() const { return wireNamespace_; }
   const std::string& GetAltNamespace() const { return altNamespace_; }
   // "<wire namespace>/<wire id>".
   const std::string& GetKey() const { return key_; }
   int32_t GetNamespaceIndex() const { return namespaceIndex_; }
   int32_t GetKind() const { return kind_; }
   uint8_t GetFlags() const { return flags_; }
   bool IsInternal() const { return (flags_ & VERSION_FLAG_INTERNAL) != 0; }
   // The wire namespace, or the alternative one when that is empty.
   const std::string& GetEffectiveName() const;

   // The version claiming a namespace, or null; the version map must be finalised.
   static Version* FindByName(const std::string& namespaceName);
   // Null when nothing is registered under the pair; the version map must be finalised.
   static Version* FindByNamespaceAndId(const std::string& wireNamespace, const std::string& wireId);

protected:
   Version(int32_t namespaceIndex, int32_t kind, uint8_t flags);
   // Logs "Version(%1).dtor %2" at trivia level.
   ~Version() override;

   void ComputeKey(const std::string& wireId);

   std::string wireNamespace_;
   std::string altNamespace_;
   std::string key_;
   int32_t namespaceIndex_;
   int32_t kind_;
   uint8_t flags_;
};

// The common body of official and composite versions.
class VersionBackend : public Version {
public:
   const std::string& GetWireId() const override { return wireId_; }
   bool IsCompatible(const Version* other) const override;
   std::vector<Version*> GetAncestors() const override { return ancestors_; }
   Type* GetTypeByWsdlName(const std::string& name) const override;
   ManagedMethod* GetMethodByWsdlName(const std::string& name) const override;

   // The types and methods introduced in this version (start-up only).
   Type* FindOwnType(const std::string& wsdlName) const;
   ManagedMethod* FindOwnMethod(const std::string& wsdlName) const;
   // Under the WSDL name and under it with its first letter upper-cased;
   // nothing when the WSDL name is held already.
   void RegisterType(Type* type);
   // AlreadyExistsException when the wire name is held already.
   void RegisterMethod(ManagedMethod* method);

protected:
   VersionBackend(int32_t namespaceIndex, int32_t kind, uint8_t flags, const std::string& wireId,
                  std::vector<Version*> ancestors);

   // Keyed by the names the types and methods hold themselves, and by the
   // upper-cased names this version keeps in upperNames_.
   std::unordered_map<std::string_view, Type*> types_;
   std::unordered_map<std::string_view, ManagedMethod*> methods_;
   std::deque<std::string> upperNames_;
   std::vector<Version*> ancestors_;
   std::unordered_set<const Version*> ancestorSet_;
   std::string wireId_;
};

// A version that a schema package describes.
class OfficialVersion : public VersionBackend {
public:
   // The version itself is appended to the ancestors. Fatal for a kind
   // outside 0..4 and for flags with the internal bit.
   OfficialVersion(int32_t namespaceIndex, const VersionRecord& record, std::vector<Version*> ancestors);

   const std::string& GetName() const override { return name_; }
   Type* GetTaskType() const override;
   OfficialVersion* GetOfficialVersion() const override;
   InternalVersion* GetInternalVersion() const override { return internal_; }
   Type* FindLateType(const std::string& name) const override;
   ManagedMethod* FindLateMethod(const std::string& name) const override;

   const std::string& GetTaskTypeName() const { return taskTypeName_; }
   // Set by the version map when it registers the version.
   void SetInternalVersion(InternalVersion* internal) { internal_ = internal; }

protected:
   ~OfficialVersion() override;

private:
   struct LateTable;

   std::atomic<LateTable*> lateTable_;
   std::string name_;
   std::string taskTypeName_;
   mutable std::atomic<Type*> taskType_;
   InternalVersion* internal_;
};

// The internal twin of an official version: its own names, flags and
// compatibility test; everything else is the official's.
class InternalVersion : public Version {
public:
   explicit InternalVersion(OfficialVersion* official);

   const std::string& GetName() const override;
   const std::string& GetWireId() const override;
   // Against an official version: the official's answer; against an internal
   // one: the official's answer for its official. Fatal for a composite.
   bool IsCompatible(const Version* other) const override;
   // The official's ancestors, each replaced by its internal twin.
   std::vector<Version*> GetAncestors() const override;
   Type* GetTypeByWsdlName(const std::string& name) const override;
   ManagedMethod* GetMethodByWsdlName(const std::string& name) const override;
   Type* GetTaskType() const override;
   OfficialVersion* GetOfficialVersion() const override { return official_; }
   InternalVersion* GetInternalVersion() const override;
   Type* FindLateType(const std::string& name) const override;
   ManagedMethod* FindLateMethod(const std::string& name) const override;

private:
   OfficialVersion* official_;
};

} // namespace Plexo
