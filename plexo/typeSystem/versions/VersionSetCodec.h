#pragma once

#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {

class Version;

// The codec of one namespace's version-set ids, made by the remote-call layer
// over the namespace's release versions (each followed by its internal twin).
class VersionSetCodec : public virtual Lattix::Object {
public:
   // Every id the codec encodes begins with it.
   virtual const std::string& GetPrefix() const = 0;
   // The versions the id names; throws a standard exception for an id it cannot decode.
   virtual std::vector<Version*> Decode(const std::string& id) const = 0;

protected:
   virtual ~VersionSetCodec() = default;
};

using VersionSetCodecFactory = Lattix::Ref<VersionSetCodec> (*)(const std::vector<Version*>& versions);

// Installed by the remote-call layer; without one no namespace gets a codec.
void SetVersionSetCodecFactory(VersionSetCodecFactory factory);
VersionSetCodecFactory GetVersionSetCodecFactory();

} // namespace Plexo
