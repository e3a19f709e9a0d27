#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/SoapRequestHandler.h"
#include "plexo/soap/SupportedVersion.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

class AdapterServer;

namespace Soap {

class PlexoSoapRequestHandler;

// The version URI a request names, and whether it came from a "versionURI"
// header entry in the body's namespace.
struct VersionUriChoice {
   std::string uri;
   bool fromHeader = false;
};

// Takes the place of the request dispatcher, for tests of what the handler
// hands it.
using DispatcherStarter =
   std::function<void(SoapRequest* request, Reply* reply, Lattix::Session* session,
                      const std::string& clientDescription, PlexoSoapRequestHandler* handler, int64_t bodyLimit)>;

// The type system's feature-state version named by a version URI, or none.
using FeatureStateVersionLookup = Lattix::Ref<Version> (*)(const std::string& versionUri);
// Null returns to the default, which knows no feature-state versions.
void SetFeatureStateVersionLookup(FeatureStateVersionLookup lookup);

// The server's receiver of SOAP requests: the document limits read from the
// configuration, the API versions the server speaks, and the choice of a
// request's version. Versions are registered while the server starts; after
// that everything here is read-only and shared by the request threads.
class PlexoSoapRequestHandler : public SoapRequestHandler {
public:
   // Reads the configuration; NumberFormatException "Config Value not an
   // integer" when a document limit is not a whole number.
   PlexoSoapRequestHandler(Lattix::Service::Logger* logger, const std::string& serverGuid,
                           AdapterServer* adapterServer);

   void HandleRequest(SoapRequest* request, Reply* reply, Lattix::Session* session,
                      const std::string& clientDescription) override;

   // AlreadyExistsException with the key when a key is taken.
   void AddSupportedVersion(SupportedVersion* version);
   void AddDefaultVersion(SupportedVersion* version);

   // False with the reason appended to the log (none for an unserved
   // feature-state version); unsupported is set when the version URI is
   // refused, which the client hears as a version mismatch.
   bool SelectVersion(const VersionUriChoice& choice, const std::string& bodyNamespace, SoapRequest* request,
                      Reply* reply, Lattix::Ref<Version>& version, Lattix::Ref<Lattix::Service::Logger>& logger,
                      std::string& log, bool& unsupported);

   // Set before the first request; without one each request gets a dispatcher.
   void SetDispatcherStarter(DispatcherStarter starter);

   int32_t GetMaxDepth() const { return maxDepth_; }
   int32_t GetMaxElements() const { return maxElements_; }
   Lattix::Service::Logger* GetLogger() const { return logger_.Get(); }
   const std::string& GetServerGuid() const { return serverGuid_; }
   AdapterServer* GetAdapterServer() const { return adapterServer_.Get(); }
   int64_t GetClockTolerance() const { return clockTolerance_; }

protected:
   ~PlexoSoapRequestHandler() override;

private:
   using VersionTable = std::map<std::string, Lattix::Ref<SupportedVersion>>;

   void ReadConfiguration();
   void ReadClockTolerance(Lattix::Service::Config::View* view);
   static void Register(VersionTable& table, const std::string& key, SupportedVersion* version);
   std::string ReceivedVersionUri(const VersionUriChoice& choice, SoapRequest* request) const;
   bool SelectByNamespace(const std::string& bodyNamespace, Lattix::Ref<Version>& version,
                          Lattix::Ref<Lattix::Service::Logger>& logger, std::string& log) const;
   bool SelectFeatureStateVersion(Version* featureVersion, Lattix::Ref<Lattix::Service::Logger>& logger) const;
   static bool Select(SupportedVersion* supported, Lattix::Ref<Version>& version,
                      Lattix::Ref<Lattix::Service::Logger>& logger);

   Lattix::Ref<Lattix::Service::Logger> logger_;
   std::string serverGuid_;
   Lattix::Ref<AdapterServer> adapterServer_;
   int64_t maxDocSize_ = 20000000;
   int32_t maxElements_ = 500000;
   int32_t maxDepth_ = 100;
   // 0: unauthenticated requests get the ordinary maximum.
   int64_t maxUnauthenticatedDocSize_ = 0;
   int64_t clockTolerance_ = 600;
   // By namespace key, by version URI, and the defaults by namespace key.
   VersionTable namespaces_;
   VersionTable versionUris_;
   VersionTable defaults_;
   DispatcherStarter dispatcherStarter_;
};

} // namespace Soap
} // namespace Plexo
