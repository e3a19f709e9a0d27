#pragma once

#include "lattix/main/Lockable.h"

namespace Lattix {
namespace System {

class ReadLockGuard {
public:
   explicit ReadLockGuard(RwLockable* lock) : lock_(lock) { lock_->LockRead(); }
   ~ReadLockGuard() { Release(); }
   // Lets the lock go before the end of the scope.
   void Release()
   {
      if (lock_ != nullptr) {
         lock_->Unlock();
         lock_ = nullptr;
      }
   }
   ReadLockGuard(const ReadLockGuard&) = delete;
   ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
   RwLockable* lock_;
};

class WriteLockGuard {
public:
   explicit WriteLockGuard(RwLockable* lock) : lock_(lock) { lock_->LockWrite(); }
   ~WriteLockGuard() { Release(); }
   // Lets the lock go before the end of the scope.
   void Release()
   {
      if (lock_ != nullptr) {
         lock_->Unlock();
         lock_ = nullptr;
      }
   }
   WriteLockGuard(const WriteLockGuard&) = delete;
   WriteLockGuard& operator=(const WriteLockGuard&) = delete;

private:
   RwLockable* lock_;
};

} // namespace System
} // namespace Lattix
