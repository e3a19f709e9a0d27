#include "lattix/main/StackStringWriter.h"

#include "lattix/main/Panic.h"
#include "lattix/posix/ThreadId.h"

namespace Lattix {

StackStringWriter::StackStringWriter(std::string& target)
   : target_(&target), useCount_(1), ownerThread_(System::GetCurrentThreadId())
{
}

StackStringWriter::~StackStringWriter()
{
   LATTIX_ASSERT(useCount_ == 1);
}

void StackStringWriter::CheckOwner() const
{
   LATTIX_ASSERT(ownerThread_ == System::GetCurrentThreadId());
}

void StackStringWriter::IncRef()
{
   CheckOwner();
   ++useCount_;
}

void StackStringWriter::DecRef()
{
   CheckOwner();
   LATTIX_ASSERT(useCount_ > 1);
   --useCount_;
}

std::string StackStringWriter::ToString() const
{
   return *target_;
}

int32_t StackStringWriter::GetRefCount() const
{
   CheckOwner();
   return useCount_;
}

void StackStringWriter::Write(const void* data, int32_t length)
{
   target_->append(static_cast<const char*>(data), length);
}

void StackStringWriter::Close()
{
   target_->clear();
}

} // namespace Lattix
