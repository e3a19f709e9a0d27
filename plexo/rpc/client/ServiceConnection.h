#pragma once

#include <cstdint>
#include <utility>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

// What is known of the API version of a service connection.
enum class VersionState : uint8_t {
   // No version known: negotiation was not attempted or the service does not
   // offer it. The owner may supply one itself.
   NotNegotiated = 0,
   // The record holds the chosen version.
   Selected = 1,
   // Negotiation ran and produced no usable version.
   NoVersion = 2,
   // The version went to a stub adapter.
   Taken = 3,
};

// A version and its state, as negotiation returns it.
struct VersionResult {
   Lattix::Ref<Version> version;
   VersionState state = VersionState::NotNegotiated;

   // Fatal for a null version.
   static VersionResult MakeSelected(Version* version)
   {
      LATTIX_ASSERT(version != nullptr);
      return VersionResult{Lattix::Ref<Version>(version), VersionState::Selected};
   }
   static VersionResult MakeNotNegotiated() { return VersionResult{}; }
   static VersionResult MakeNoVersion() { return VersionResult{Lattix::Ref<Version>(), VersionState::NoVersion}; }
};

// The service connection record from which SOAP stub adapters are made: the
// service's user agent, the logger, the API namespace whose version is
// wanted and that version with its state. Moved from owner to owner, never
// copied.
struct ServiceConnection {
   Lattix::Ref<ServiceUserAgent> userAgent;
   Lattix::Ref<Lattix::Service::Logger> logger;
   int32_t namespaceIndex = -1;
   Lattix::Ref<Version> version;
   VersionState versionState = VersionState::NotNegotiated;

   ServiceConnection() = default;
   ServiceConnection(ServiceUserAgent* userAgent, Lattix::Service::Logger* logger, int32_t namespaceIndex)
      : userAgent(userAgent), logger(logger), namespaceIndex(namespaceIndex)
   {
   }
   ServiceConnection(ServiceConnection&& other) noexcept = default;
   ServiceConnection& operator=(ServiceConnection&& other) noexcept = default;
   ServiceConnection(const ServiceConnection&) = delete;
   ServiceConnection& operator=(const ServiceConnection&) = delete;

   // Only while NotNegotiated: stores the result of function(*this), the
   // version held before released. A result of state Taken is fatal.
   template <class Function>
   void SetVersionFrom(Function&& function)
   {
      if (versionState != VersionState::NotNegotiated) {
         return;
      }
      VersionResult result = std::forward<Function>(function)(*this);
      LATTIX_ASSERT(result.state != VersionState::Taken);
      LATTIX_ASSERT(result.state != VersionState::Selected || !result.version.IsNull());
      version = std::move(result.version);
      versionState = result.state;
   }

   // Selected: hands the version over and becomes Taken. Any other state:
   // none, and nothing changes.
   Lattix::Ref<Version> TakeVersion()
   {
      if (versionState != VersionState::Selected) {
         return Lattix::Ref<Version>();
      }
      versionState = VersionState::Taken;
      return std::move(version);
   }
};

} // namespace Plexo
