#include "lattix/main/StringConfigBackend.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringReader.h"

namespace Lattix {
namespace Service {

void StringConfigBackend::CheckIdle() const
{
   if (reader_ || writer_) {
      throw Lattix::InProgressException();
   }
}

void StringConfigBackend::OpenReader(Lattix::Ref<Lattix::Reader>& reader)
{
   CheckIdle();
   Lattix::Ref<Lattix::StringReader> stringReader;
   Lattix::CreateStringReader(*text_, stringReader);
   reader_ = stringReader;
   reader = reader_;
}

void StringConfigBackend::OpenWriter(Lattix::Ref<Lattix::Writer>& writer)
{
   CheckIdle();
   writer_ = Lattix::CreateStringWriter();
   writer = writer_;
}

void StringConfigBackend::Commit()
{
   LATTIX_ASSERT(writer_);
   *text_ = writer_->GetString();
}

void StringConfigBackend::Close()
{
   if (reader_) {
      reader_ = nullptr;
   } else {
      writer_ = nullptr;
   }
}

} // namespace Service
} // namespace Lattix
