#include "tests/cluster/harness/PersistedFiles.h"

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "common/YoxXml.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/ivex.h"

namespace OvoCluster {

namespace {

constexpr uint32_t kMostInflation = 1032;

bool Inflate(const std::string& stream, uint32_t length, std::string& text, std::string& error)
{
   z_stream z{};
   if (inflateInit(&z) != Z_OK) {
      error = "inflateInit failed";
      return false;
   }
   z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
   z.avail_in = static_cast<uInt>(stream.size());
   // One byte more than the length, so that a longer output shows.
   std::vector<char> buffer(static_cast<size_t>(length) + 1);
   z.next_out = reinterpret_cast<Bytef*>(buffer.data());
   z.avail_out = static_cast<uInt>(buffer.size());
   int result = inflate(&z, Z_FINISH);
   size_t produced = buffer.size() - z.avail_out;
   inflateEnd(&z);
   if (result != Z_STREAM_END) {
      error = "stream does not end (zlib " + std::to_string(result) + ")";
      return false;
   }
   if (produced != length) {
      error = "inflated " + std::to_string(produced) + " bytes, length word " + std::to_string(length);
      return false;
   }
   text.assign(buffer.data(), produced);
   return true;
}

} // namespace

PersistedFile DecodePersistedFile(const std::string& name, const std::string& bytes)
{
   PersistedFile file;
   file.exists = true;
   if (bytes.empty()) {
      file.error = "empty";
      return file;
   }
   if (name == "hostlist") {
      size_t end = bytes.find('\n');
      if (end == std::string::npos) {
         file.error = "no line end after the id";
         return file;
      }
      file.ownId = bytes.substr(0, end);
      file.text = bytes.substr(end + 1);
      file.declaredLength = static_cast<uint32_t>(file.text.size());
      file.decoded = true;
      return file;
   }
   if (bytes.size() < 4) {
      file.error = "shorter than its length word";
      return file;
   }
   const auto* word = reinterpret_cast<const unsigned char*>(bytes.data());
   file.declaredLength = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                         static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
   const std::string stream = bytes.substr(4);
   if (static_cast<uint64_t>(file.declaredLength) > kMostInflation * static_cast<uint64_t>(stream.size())) {
      file.error = "length word " + std::to_string(file.declaredLength) + " above what " +
                   std::to_string(stream.size()) + " bytes inflate to";
      return file;
   }
   if (stream.empty()) {
      // A length word of 0 and nothing else: an empty text.
      file.decoded = true;
      return file;
   }
   file.decoded = Inflate(stream, file.declaredLength, file.text, file.error);
   return file;
}

PersistedFile ReadPersistedFile(const std::string& directory, const std::string& name)
{
   const std::string path = directory + "/" + name;
   struct stat status;
   if (stat(path.c_str(), &status) != 0) {
      return PersistedFile();
   }
   std::ifstream in(path, std::ios::binary);
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   PersistedFile file = DecodePersistedFile(name, bytes);
   file.mode = status.st_mode & 07777;
   return file;
}

int64_t PersistedVersion(const PersistedFile& file)
{
   if (!file.decoded || file.text.empty()) {
      return -1;
   }
   Lattix::Ref<Plexo::DataObject> object;
   try {
      object = Yox::DeserializeObjectFromXml(file.text, false);
   } catch (const Lattix::Exception&) {
      return -1;
   }
   if (auto* list = dynamic_cast<Ivex::HostList*>(object.Get())) {
      return list->GetVersion();
   }
   if (auto* config = dynamic_cast<Ivex::ConfigInfoEx*>(object.Get())) {
      return config->GetVersion();
   }
   if (auto* metadata = dynamic_cast<Ivex::VirtualMachineMetadata*>(object.Get())) {
      return metadata->GetVersion();
   }
   if (auto* store = dynamic_cast<Ivex::KvStore*>(object.Get())) {
      return store->GetVersion();
   }
   return -1;
}

} // namespace OvoCluster
