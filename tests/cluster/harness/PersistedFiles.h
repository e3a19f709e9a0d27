#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The harness's own reading of the agent's persisted files, independent of
// the agent's readers: "hostlist" is the writing host's id, a line end and the
// list's XML text, with no length word; "clusterconfig", "vmmetadata" and
// "kvstore" are the uncompressed length (4 bytes, little-endian) and a zlib
// stream that inflates to exactly that many bytes of XML text.
namespace OvoCluster {

struct PersistedFile {
   bool exists = false;
   // Decoded: the text and, for the host list, the writer's id.
   bool decoded = false;
   std::string ownId;
   std::string text;
   uint32_t declaredLength = 0;
   mode_t mode = 0;
   // Why it did not decode.
   std::string error;
};

// Decodes the bytes of a file of that name. A length word above what deflate
// can make of the stream (1032 times its bytes) is refused before inflating.
PersistedFile DecodePersistedFile(const std::string& name, const std::string& bytes);
// The file at the path; exists false when there is none.
PersistedFile ReadPersistedFile(const std::string& directory, const std::string& name);

// The version of the object the text holds (HostList, ConfigInfoEx,
// VirtualMachineMetadata, KvStore); -1 when it holds none of them.
int64_t PersistedVersion(const PersistedFile& file);

} // namespace OvoCluster
