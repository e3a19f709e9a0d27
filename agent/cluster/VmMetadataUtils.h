#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Cluster {
namespace VmMetadataUtils {

// Constant-time lookups over a host-VM dictionary, built once and never
// changed; a later entry with the same key replaces an earlier one.
class QuickDictionary : public Lattix::ObjectImpl {
public:
   explicit QuickDictionary(const Ivex::HostVmDictionary* dictionary);

   // False and out unchanged when the index or name is not known.
   bool FindHostName(int32_t index, std::string& out) const;
   bool FindVmName(int32_t index, std::string& out) const;
   bool FindVmIndex(const std::string& name, int32_t& out) const;

   size_t GetHostCount() const { return hostNames_.size(); }
   size_t GetVmCount() const { return vmNames_.size(); }

private:
   std::unordered_map<int32_t, std::string> hostNames_;
   // Each VM name is kept once, as a key of vmIndexes_, whose nodes never move.
   std::unordered_map<std::string, int32_t> vmIndexes_;
   std::unordered_map<int32_t, const std::string*> vmNames_;
};

} // namespace VmMetadataUtils
} // namespace Cluster
} // namespace Ivex
