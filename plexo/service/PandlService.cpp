/*
 * Finds the version a client connection speaks by offering the namespace's releases to the server
 * and resolving the reply to one Version. CreateServiceConnection installs NegotiateVersion as the
 * source of the connection's version; it wraps TryNegotiateVersion, which checks the switches and
 * wraps ExchangeVersions, where the call is made over a separate adapter. The outcome is a
 * selected version, no version, or "not negotiated" when negotiation is off or the server doesn't
 * support it. SSL verification failures pass through both wrappers to the caller.
 */
#include "plexo/service/PandlService.h"

#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/http/ConnectionSpec.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "plexo/service/PandlNsImpl.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

using Lattix::Ref;
using Lattix::Service::Logger;
using Infra::PandlNs0;

namespace {

// The exchange itself is spoken in this package's current version, not in that of the namespace
// being negotiated.
const char INFRA_PACKAGE[] = "pandl.infra";
// The bit of a namespace's flags that lets this process negotiate its version.
const int32_t NAMESPACE_FLAG_NEGOTIATE = 8;
const int32_t HTTP_METHOD_NOT_ALLOWED = 405;

// The connection spec's "host:port"; empty without a user agent.
std::string AddressOf(const ServiceConnection& connection)
{
   // Both parts can be absent; the result only feeds log messages, so an empty text is enough.
   if (connection.userAgent.IsNull() || connection.userAgent->GetConnectionSpec() == nullptr) {
      return std::string();
   }
   return connection.userAgent->GetConnectionSpec()->GetHostAndPort();
}

std::string PathOf(const ServiceConnection& connection)
{
   return connection.userAgent.IsNull() ? std::string() : connection.userAgent->GetPath();
}

Ref<DataArray<PandlNs0::VersionId>> MakeOffer(const NamespaceEntry& entry)
{
   Ref<DataArray<PandlNs0::VersionId>> offer(DataArray<PandlNs0::VersionId>::Create());
   // Reads the version without a null test, so each release must have an internal version.
   auto append = [&offer](const Version* version) {
      Ref<PandlNs0::VersionId> versionId(PandlNs0::VersionId::Create());
      versionId->SetNs(version->GetWireNamespace());
      versionId->SetId(version->GetWireId());
      offer->Append(versionId.Get());
   };
   // Each release is followed at once by its internal version, so two releases make four entries.
   for (Version* version : entry.releaseVersions.GetVersions()) {
      append(version);
      append(version->GetInternalVersion());
   }
   LATTIX_ASSERT(offer->GetLength() > 0);
   return offer;
}

// The negotiation's own adapter. It shares the record's user agent, so when
// the exchange ends it is let go, not reset: a reset would close the pooled
// connections the record's own adapter goes on with. Its ping cycle ends by
// itself once no call follows.
Ref<SoapStubAdapter> OpenChannel(const ServiceConnection& connection)
{
   NamespaceMap* namespaces = NamespaceMap::GetInstance();
   int32_t infraIndex = namespaces->GetNamespaceIndex(INFRA_PACKAGE);
   // A negative index means that the package isn't registered; without it there is no version to
   // send the request in.
   if (infraIndex < 0) {
      throw Lattix::InternalErrorException("No version of pandl.infra for version negotiation");
   }
   Ref<Version> infraVersion = namespaces->GetCurrentVersion(infraIndex, false);
   ServiceConnection channel(connection.userAgent.Get(), connection.logger.Get(), infraIndex);
   // A fixed version keeps this channel from starting a negotiation of its own. The lambda refers
   // to a local variable, so it may run only before OpenChannel returns.
   channel.SetVersionFrom([&infraVersion](ServiceConnection&) {
      return VersionResult::MakeSelected(infraVersion.Get());
   });
   return Soap::CreateSoapStubAdapter(channel, nullptr);
}

} // namespace

ServiceConnection CreateServiceConnection(int32_t namespaceIndex, ServiceUserAgent* userAgent, Logger* logger)
{
   // The negotiation logs its failures through this logger, so it is required here, before any
   // request is made.
   LATTIX_ASSERT(logger != nullptr);
   ServiceConnection connection(userAgent, logger, namespaceIndex);
   connection.SetVersionFrom(NegotiateVersion);
   return connection;
}

VersionResult NegotiateVersion(const ServiceConnection& connection)
{
   try {
      return TryNegotiateVersion(connection);
   } catch (const Lattix::Ssl::SSLVerifyException&) {
      // Handlers are tried in order, so this one must stay ahead of the general one, which would
      // turn a failed verification into "no version" and hide it from the caller.
      throw;
   } catch (const Lattix::Exception& failure) {
      Logger* logger = connection.logger.Get();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Version negotiation with %1/%2 failed: %3",
                     AddressOf(connection), PathOf(connection), failure);
      }
      // Here negotiation was tried and broke down, which is kept apart from "not negotiated", the
      // result for a server without support for it.
      return VersionResult::MakeNoVersion();
   }
}

VersionResult TryNegotiateVersion(const ServiceConnection& connection)
{
   // Both switches must be on; otherwise no request leaves the process.
   if (!IsFeatureStateFilteringEnabled() || !IsVersionNegotiationEnabled()) {
      return VersionResult::MakeNotNegotiated();
   }
   const NamespaceEntry* entry = NamespaceMap::GetInstance()->GetEntry(connection.namespaceIndex);
   // Tests a single bit: flags of 12 contain 8 and go on, flags of 4 stop here.
   if ((entry->namespaceFlags & NAMESPACE_FLAG_NEGOTIATE) == 0) {
      return VersionResult::MakeNotNegotiated();
   }
   try {
      return ExchangeVersions(connection);
   } catch (const Lattix::Ssl::SSLVerifyException&) {
      throw;
   } catch (const Lattix::NotSupportedVersionException& failure) {
      // This and the next handler take the failure as a sign that the server can't negotiate.
      // Exceptions not listed here go on to the caller.
      return LogNoVersionNegotiation(connection, failure);
   } catch (const MethodFault::Exception& failure) {
      return LogNoVersionNegotiation(connection, failure);
   } catch (const Lattix::Http::HttpException& failure) {
      // Only status 405 counts as lack of support. Another one, such as 503, is rethrown, and
      // NegotiateVersion turns it into "no version".
      if (failure.GetStatus() != HTTP_METHOD_NOT_ALLOWED) {
         throw;
      }
      return LogNoVersionNegotiation(connection, failure);
   }
}

VersionResult ExchangeVersions(const ServiceConnection& connection)
{
   const NamespaceEntry* entry = NamespaceMap::GetInstance()->GetEntry(connection.namespaceIndex);
   Ref<DataArray<PandlNs0::VersionId>> offer = MakeOffer(*entry);

   Ref<SoapStubAdapter> channel = OpenChannel(connection);
   auto* type = NarrowToType<ManagedObjectType>(Infra::GetPandlNs0Type());
   // The object is addressed by its fixed id, the same one PandlNs0Impl registers under.
   Ref<MoRef> moRef = MoRef::CreateWithServerGuid(type, Infra::PANDL_NS0_OBJECT_ID, channel->GetServerGuid());
   Ref<Lattix::Object> made;
   type->CreateStub(moRef.Get(), channel.Get(), nullptr, made);
   auto* stub = dynamic_cast<Infra::PandlNs0Stub*>(made.Get());
   if (stub == nullptr) {
      // Nothing made and the wrong type made are reported apart, because typeid(object) needs an
      // object to take the dynamic type from.
      if (made.IsNull()) {
         Lattix::ThrowTypeMismatch(typeid(Infra::PandlNs0Stub), typeid(void));
      }
      const Lattix::Object& object = *made.Get();
      Lattix::ThrowTypeMismatch(typeid(Infra::PandlNs0Stub), typeid(object));
   }

   Logger* logger = connection.logger.Get();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Version negotiation, requesting: %1",
                  Infra::VersionIdArrayToString(offer.Get()));
   }
   Ref<PandlNs0::SelectedVersions> reply = stub->SelectCommonVersions(offer.Get());
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Version negotiation, server selected: %1",
                  Infra::SelectedVersionsToString(reply.Get()));
   }
   // A null reply is the server's regular answer when no version matches, so it gives a result and
   // not an exception.
   if (reply.IsNull()) {
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
         Logger::Log(logger, Lattix::Service::LOG_INFO, "No common versions with the server.");
      }
      return VersionResult::MakeNoVersion();
   }

   const DataArray<PandlNs0::VersionId>* selected = reply->GetVersionList();
   int32_t count = selected == nullptr ? 0 : selected->GetLength();
   // Unlike a null reply, a reply without versions contradicts itself and is treated as an error.
   if (count == 0) {
      throw Lattix::InternalErrorException("The server selected no version");
   }
   // A single version stands for itself, so the composite id is not looked at, even if the server
   // sent one.
   if (count == 1) {
      return VersionResult::MakeSelected(ResolveSelectedVersion(selected->GetAt(0), connection.namespaceIndex));
   }
   std::vector<Version*> parts;
   for (int32_t index = 0; index < count; ++index) {
      // Throws on the first version that can't be resolved, so parts is either complete or never
      // used. It keeps the server's order.
      parts.push_back(ResolveSelectedVersion(selected->GetAt(index), connection.namespaceIndex));
   }
   const PandlNs0::VersionId* compositeId = reply->GetCompositeVersionId();
   if (compositeId == nullptr) {
      throw Lattix::InternalErrorException("The server selected several versions without a composite version id");
   }
   Ref<CompositeVersion> composite = CompositeVersion::Resolver::GetInstance()->GetOrCreate(
      parts.front()->GetWireNamespace(), compositeId->GetId(), parts);
   return VersionResult::MakeSelected(composite.Get());
}

// Turns a version id from the server into a local Version and never returns null: an id that is
// null, unknown here or of another namespace raises an exception.
Version* ResolveSelectedVersion(const PandlNs0::VersionId* versionId, int32_t namespaceIndex)
{
   std::string ns = versionId == nullptr ? std::string() : versionId->GetNs();
   std::string id = versionId == nullptr ? std::string() : versionId->GetId();
   Version* version = versionId == nullptr ? nullptr : Version::FindByNamespaceAndId(ns, id);
   if (version == nullptr) {
      throw Lattix::InternalErrorException(Lattix::FormatToString("Version not found %1/%2", ns, id));
   }
   // A version may be known to this process and still belong to another namespace than the
   // connection's.
   if (version->GetNamespaceIndex() != namespaceIndex) {
      throw Lattix::InternalErrorException(
         Lattix::FormatToString("Version %1/%2 is not from target namespace", ns, id));
   }
   return version;
}

VersionResult LogNoVersionNegotiation(const ServiceConnection& connection, const Lattix::Exception& failure)
{
   Logger* logger = connection.logger.Get();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
                  "The remote at %1/%2 does not support version negotiation: %3", AddressOf(connection),
                  PathOf(connection), failure);
   }
   // The failure ends here: it is logged at verbose level, and the caller sees the same result as
   // when negotiation is switched off.
   return VersionResult::MakeNotNegotiated();
}

} // namespace Plexo
