/*
 * Counts references for two base classes and destroys an object when its count falls back to 0.
 * The word beside the count tracks the stage of life: the creating thread's id, then OBJECT_LIVE
 * from the first IncRef, then OBJECT_DEAD just before delete. IncRef and DecRef assert the stage
 * they expect at the two transitions.
 */
#include "lattix/main/Object.h"

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/ThreadId.h"

namespace Lattix {

namespace {

uint32_t CurrentThreadWord()
{
   return static_cast<uint32_t>(System::GetCurrentThreadId());
}

std::string Describe(const void* object, const std::type_info& type)
{
   try {
      return FormatToString("[%1:0x%2]", GetTypeName(type), object);
   } catch (...) {
      return "<Unknown Type>";
   }
}

} // namespace

std::string GetTypeName(const std::type_info& type)
{
   const char* name = type.name();
   return name[0] == '*' ? name + 1 : name;
}

ObjectImpl::ObjectImpl() : refCount_(0), debugWord_(CurrentThreadWord())
{
}

ObjectImpl::~ObjectImpl()
{
   LATTIX_ASSERT(refCount_.load(std::memory_order_acquire) == 0);
}

void ObjectImpl::IncRef()
{
   if (refCount_.fetch_add(1, std::memory_order_acquire) != 0) {
      return;
   }
   LATTIX_ASSERT(debugWord_ == CurrentThreadWord());
   debugWord_ = OBJECT_LIVE;
   try {
      OnFirstRef();
   } catch (...) {
      int32_t expected = 1;
      // The failed first reference must still be the only one. Putting the count back to 0 keeps
      // the destructor's assertion from firing.
      LATTIX_ASSERT(refCount_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel));
      delete this;
      throw;
   }
}

void ObjectImpl::DecRef()
{
   // fetch_sub returns the count before the call: of two releases, the first sees 2 and returns,
   // the second sees 1 and destroys.
   if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   LATTIX_ASSERT(debugWord_ == OBJECT_LIVE);
   DestroyAfterLastRef();
}

void ObjectImpl::DestroyAfterLastRef()
{
   debugWord_ = OBJECT_DEAD;
   // Runs before delete because a virtual call made from the base destructor would no longer reach
   // a derived override.
   OnLastRef();
   delete this;
}

std::string ObjectImpl::ToString() const
{
   // The cast yields the start of the complete object, so the address is the same through
   // whichever base it is asked.
   return Describe(dynamic_cast<const void*>(this), typeid(*this));
}

int32_t ObjectImpl::GetRefCount() const
{
   return refCount_.load(std::memory_order_acquire);
}

CommonObject::CommonObject() : refCount_(0), debugWord_(CurrentThreadWord())
{
}

CommonObject::~CommonObject()
{
   LATTIX_ASSERT(refCount_.load(std::memory_order_acquire) == 0);
}

void CommonObject::IncRef()
{
   if (refCount_.fetch_add(1, std::memory_order_acquire) != 0) {
      return;
   }
   LATTIX_ASSERT(debugWord_ == CurrentThreadWord());
   debugWord_ = OBJECT_LIVE;
}

void CommonObject::DecRef()
{
   if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   LATTIX_ASSERT(debugWord_ == OBJECT_LIVE);
   debugWord_ = OBJECT_DEAD;
   delete this;
}

std::string CommonObject::ToString() const
{
   return Describe(dynamic_cast<const void*>(this), typeid(*this));
}

int32_t CommonObject::GetRefCount() const
{
   return refCount_.load(std::memory_order_acquire);
}

} // namespace Lattix
