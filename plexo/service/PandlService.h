#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/schema/PlexoCoreSchema.h"

namespace Lattix {
class Exception;
}

namespace Plexo {

// A record for the namespace's API over the user agent, its version settled
// with the service's version selector when this process negotiates: Selected,
// NoVersion, or NotNegotiated (the owner then picks a version itself). Only
// SSLVerifyException leaves it.
ServiceConnection CreateServiceConnection(int32_t namespaceIndex, ServiceUserAgent* userAgent,
                                          Lattix::Service::Logger* logger);

// The version the service shares for the record's namespace; the record is
// only read. A failed exchange gives NoVersion, a service that does not
// negotiate NotNegotiated; SSLVerifyException is thrown on.
VersionResult NegotiateVersion(const ServiceConnection& connection);

// NotNegotiated unless filtering, negotiation and the namespace's mark are
// all on; a service that does not negotiate also gives NotNegotiated.
VersionResult TryNegotiateVersion(const ServiceConnection& connection);

// The exchange itself: offers every version of the namespace and resolves the
// answer. Failures are thrown.
VersionResult ExchangeVersions(const ServiceConnection& connection);

// The version the reply names; InternalErrorException when this process does
// not know it or it belongs to another namespace.
Version* ResolveSelectedVersion(const Infra::PandlNs0::VersionId* versionId, int32_t namespaceIndex);

// "The remote at %1/%2 does not support version negotiation: %3" at verbose
// level on the record's logger; NotNegotiated.
VersionResult LogNoVersionNegotiation(const ServiceConnection& connection, const Lattix::Exception& failure);

} // namespace Plexo
