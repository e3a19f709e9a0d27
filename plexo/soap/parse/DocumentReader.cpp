#include "plexo/soap/parse/DocumentReader.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Reader.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/TypeSystemLogger.h"

namespace Plexo {
namespace Soap {
namespace Parse {

using Lattix::Service::Logger;

DocumentReader::DocumentReader(Kind kind) : parser_(BUFFER_SIZE, 0, 0)
{
   if (kind == SERIALIZED_OBJECT) {
      parser_.AddNamespace("xsi", XML_SCHEMA_INSTANCE_NAMESPACE);
   }
}

bool DocumentReader::ParseFailed(const Failures& failures, int32_t length)
{
   if (failures.throwsParseErrors && !parser_.GetLastExpatError().empty()) {
      throw Lattix::Xml::XMLParseException(parser_.GetLastExpatError(), parser_.GetLastExpatErrorLine());
   }
   Logger* logger = GetTypeSystemLogger();
   // The buffer's size only: its bytes may hold passwords and session keys.
   if (failures.failedBufferLog != nullptr && length > 0 && LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, failures.failedBufferLog,
                  Lattix::FormatToString("(%1 bytes, not shown)", length));
   }
   return false;
}

bool DocumentReader::Read(Lattix::Reader* reader, ContextHandler* root, std::string& log, const Failures& failures)
{
   parser_.SetRootContext(root);
   char* buffer = parser_.GetBuffer();
   while (true) {
      int32_t count = 0;
      try {
         count = reader->Read(buffer, BUFFER_SIZE);
      } catch (const Lattix::Exception& error) {
         Lattix::FormatAppend(log, failures.readerException, error.GetMessage());
         parser_.AbortWithLog(log);
         return false;
      } catch (...) {
         log += failures.unknownReaderException;
         parser_.AbortWithLog(log);
         return false;
      }
      if (count < 0) {
         break;
      }
      if (count == 0) {
         continue;
      }
      if (!parser_.ParseBuffer(count, false, log)) {
         return ParseFailed(failures, count);
      }
      buffer = parser_.GetBuffer();
   }
   if (!parser_.ParseBuffer(0, true, log)) {
      return ParseFailed(failures, 0);
   }
   return true;
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
