#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {

class Version;

// Names a set of one namespace's versions with a short text and back. The
// text is the codec identifier (a fingerprint of the version list, so that
// two ends with different lists notice it), the marker "r", and the base64
// of the Fibonacci-coded run lengths of the set over the list sorted by name.
class VersionSetCodec : public Lattix::CommonObject {
public:
   // Between the identifier and the encoded runs.
   static constexpr const char* CODEC_MARKER = "r";

   // Logs the codec and its sorted list at verbose level.
   explicit VersionSetCodec(const std::vector<Version*>& versions);

   // Order and duplicates of the set do not matter. A version that is not
   // in the list is logged at error level and is then fatal.
   std::string Encode(const std::vector<Version*>& versions) const;
   // The versions the text names, in list order; InvalidArgumentException
   // for a text that this codec cannot have made.
   std::vector<Version*> Decode(const std::string& text) const;

   // "c" and four lower-case hexadecimal digits.
   const std::string& GetIdentifier() const { return identifier_; }
   // The identifier and the marker: every text of this codec begins with it.
   const std::string& GetPrefix() const { return prefix_; }
   // Sorted by name; a version's position is its index in the codes.
   const std::vector<Lattix::Ref<Version>>& GetVersions() const { return versions_; }

   // Ascending byte order of the version names.
   static bool LessByName(const Version* a, const Version* b);

protected:
   ~VersionSetCodec() override = default;

private:
   // The positions of the set in the list, ascending, each once.
   std::vector<uint32_t> FindIndexes(const std::vector<Version*>& versions) const;

   std::vector<Lattix::Ref<Version>> versions_;
   std::string identifier_;
   std::string prefix_;
};

} // namespace Plexo
