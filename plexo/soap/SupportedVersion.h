#pragma once

#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

// A child of the logger named "Req@" and the version's name, cut to 17
// characters and "..." when longer than 20.
Lattix::Ref<Lattix::Service::Logger> CreateVersionLogger(Lattix::Service::Logger* logger, const Version* version);

// An API version the SOAP server accepts, with the keys a request selects
// it by and a logger of its own.
class SupportedVersion : public Lattix::CommonObject {
public:
   SupportedVersion(Version* version, Lattix::Service::Logger* logger);

   Version* GetVersion() const { return version_.Get(); }
   Lattix::Service::Logger* GetLogger() const { return logger_.Get(); }

   // "urn:" and the namespace (the second namespace when the namespace is
   // empty or the same); whether the version registers under it.
   bool GetNamespaceKey(std::string& key) const;
   // The namespace key, "/" and the version identifier; false (and the
   // namespace key alone) for a version without identifier.
   bool GetVersionUri(std::string& uri) const;

protected:
   ~SupportedVersion() override;

private:
   Lattix::Ref<Version> version_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
};

} // namespace Soap
} // namespace Plexo
