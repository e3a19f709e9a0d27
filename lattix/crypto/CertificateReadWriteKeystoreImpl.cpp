#include "lattix/crypto/CertificateReadWriteImpl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "lattix/crypto/CertificateImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Writer.h"
#include "lattix/posix/SystemErrors.h"
#include "lattix/system/File.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Crypto {

namespace {

constexpr int32_t kNameSize = 256;
constexpr int32_t kHeaderSize = kNameSize + 4;

struct RecordHeader {
   uint8_t bytes[kHeaderSize];

   int32_t GetLength() const
   {
      int32_t length;
      memcpy(&length, bytes + kNameSize, sizeof length);
      return length;
   }

   // A name field without its NUL matches no name.
   bool HasName(const char* name) const
   {
      return memchr(bytes, 0, kNameSize) != nullptr &&
             strcmp(reinterpret_cast<const char*>(bytes), name) == 0;
   }
};

int32_t GetInt32(const uint8_t* bytes)
{
   int32_t value;
   memcpy(&value, bytes, sizeof value);
   return value;
}

void PutInt32(std::vector<uint8_t>& out, int32_t value)
{
   const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
   out.insert(out.end(), bytes, bytes + sizeof value);
}

// The bytes read until the count is reached or the file ends; -1 when it ended at once.
int32_t ReadFully(Reader& reader, void* destination, int32_t count)
{
   uint8_t* cursor = static_cast<uint8_t*>(destination);
   int32_t done = 0;
   while (done < count) {
      int32_t result = reader.Read(cursor + done, count - done);
      if (result == -1) {
         return done == 0 ? -1 : done;
      }
      done += result;
   }
   return done;
}

// Walks the records of a key-store file. Lengths come from the file, so each must fit in
// what is left of it before it is used as an allocation size.
class RecordReader {
public:
   RecordReader(Reader& reader, int64_t fileSize) : reader_(reader), left_(fileSize) {}

   bool Next(RecordHeader& header, std::vector<uint8_t>& data)
   {
      int32_t count = ReadFully(reader_, header.bytes, kHeaderSize);
      if (count == -1) {
         return false;
      }
      if (count != kHeaderSize) {
         throw FileFormatException();
      }
      left_ -= kHeaderSize;
      int32_t length = header.GetLength();
      if (length < 0 || length > left_) {
         throw FileFormatException();
      }
      data.resize(length);
      if (length > 0 && ReadFully(reader_, data.data(), length) != length) {
         throw FileFormatException();
      }
      left_ -= length;
      return true;
   }

private:
   Reader& reader_;
   int64_t left_;
};

std::vector<uint8_t> SerializeChain(const Certificate& certificate)
{
   int64_t total = 0;
   for (const Certificate* link = &certificate; link != nullptr; link = link->GetNext()) {
      total += 4 + link->GetBlob()->GetSize();
      if (total > std::numeric_limits<int32_t>::max() - 4) {
         throw InvalidArgumentException("Invalid argument");
      }
   }
   std::vector<uint8_t> data;
   data.reserve(4 + total);
   PutInt32(data, static_cast<int32_t>(total));
   for (const Certificate* link = &certificate; link != nullptr; link = link->GetNext()) {
      const Blob* blob = link->GetBlob();
      PutInt32(data, blob->GetSize());
      data.insert(data.end(), blob->GetData(), blob->GetData() + blob->GetSize());
   }
   return data;
}

Ref<Certificate> ParseChain(const std::vector<uint8_t>& data)
{
   int64_t size = static_cast<int64_t>(data.size());
   if (size < 4) {
      throw InvalidArgumentException("Invalid argument");
   }
   int32_t total = GetInt32(data.data());
   if (total < 0 || 4 + static_cast<int64_t>(total) > size) {
      throw InvalidArgumentException("Invalid argument");
   }
   Ref<Certificate> first;
   Ref<CertificateImpl> last;
   int64_t offset = 4;
   while (offset < size) {
      int64_t left = size - offset;
      if (left < 4) {
         throw InvalidArgumentException("Invalid argument");
      }
      int32_t length = GetInt32(data.data() + offset);
      // An empty entry would be a fatal assertion of the certificate; file input must not be.
      if (length < 1 || 4 + static_cast<int64_t>(length) > left) {
         throw InvalidArgumentException("Invalid argument");
      }
      Ref<CertificateImpl> certificate(new CertificateImpl(data.data() + offset + 4, length));
      if (last) {
         last->SetNext(certificate.Get());
      } else {
         first = certificate;
      }
      last = certificate;
      offset += 4 + length;
   }
   return first;
}

std::string DirectoryOf(const std::string& path)
{
   std::string directory = std::filesystem::path(path).parent_path().string();
   return directory.empty() ? "." : directory;
}

// A new file beside the key store, named after it, with the key store's permissions.
std::string CreateTemporaryBeside(const std::string& path)
{
   std::string temporary = path + ".XXXXXX";
   int descriptor = mkstemp(temporary.data());
   if (descriptor < 0) {
      System::ThrowFileErrnoException(temporary, errno);
   }
   struct stat status;
   if (stat(path.c_str(), &status) == 0) {
      fchmod(descriptor, status.st_mode & 07777);
   }
   close(descriptor);
   return temporary;
}

// Makes a rename in the directory durable.
void SyncDirectory(const std::string& directory)
{
   int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (descriptor < 0) {
      System::ThrowFileErrnoException(directory, errno);
   }
   int result = fsync(descriptor);
   int error = errno;
   close(descriptor);
   if (result != 0) {
      System::ThrowFileErrnoException(directory, error);
   }
}

} // namespace

void CertificateReadWriteKeystoreImpl::Read(const std::string& path, const std::string&,
                                            Ref<Certificate>& out)
{
   System::SystemFactory* factory = System::GetSystemFactory();
   Ref<Reader> reader;
   factory->OpenFileReader(path, reader);
   Ref<System::File> file;
   factory->CreateFile(path, file);
   RecordReader records(*reader, file->GetSize());
   RecordHeader header;
   std::vector<uint8_t> data;
   bool found = false;
   while (!found && records.Next(header, data)) {
      found = header.HasName(KEYSTORE_CERTIFICATE_RECORD);
   }
   reader->Close();
   if (!found) {
      throw FileFormatException();
   }
   Ref<Certificate> chain = ParseChain(data);
   if (chain) {
      out = chain;
   }
}

void CertificateReadWriteKeystoreImpl::Write(const std::string& path, const std::string&,
                                             Certificate* certificate)
{
   if (certificate == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   std::vector<uint8_t> chain = SerializeChain(*certificate);

   System::SystemFactory* factory = System::GetSystemFactory();
   Ref<System::File> file;
   factory->CreateFile(path, file);
   if (file->IsDirectory()) {
      throw InvalidArgumentException("Invalid argument");
   }
   Ref<Reader> reader;
   factory->OpenFileReader(path, reader);
   std::string temporary = CreateTemporaryBeside(path);
   Ref<Writer> writer;
   factory->OpenFileWriter(temporary, false, writer);

   RecordReader records(*reader, file->GetSize());
   RecordHeader header;
   std::vector<uint8_t> data;
   while (records.Next(header, data)) {
      if (header.HasName(KEYSTORE_CERTIFICATE_RECORD)) {
         continue;
      }
      writer->Write(header.bytes, kHeaderSize);
      if (!data.empty()) {
         writer->Write(data.data(), static_cast<int32_t>(data.size()));
      }
   }
   RecordHeader record = {};
   memcpy(record.bytes, KEYSTORE_CERTIFICATE_RECORD, sizeof KEYSTORE_CERTIFICATE_RECORD);
   int32_t length = static_cast<int32_t>(chain.size());
   memcpy(record.bytes + kNameSize, &length, sizeof length);
   writer->Write(record.bytes, kHeaderSize);
   writer->Write(chain.data(), length);
   reader->Close();
   writer->Flush();
   writer->Close();

   // The synced temporary takes the store's name in one step: at every moment the path holds
   // either the old store or the new one.
   if (rename(temporary.c_str(), path.c_str()) != 0) {
      System::ThrowFileErrnoException(path, errno);
   }
   SyncDirectory(DirectoryOf(path));
}

} // namespace Crypto
} // namespace Lattix
