#pragma once

#include "lattix/main/Lockable.h"

namespace Lattix {
namespace System {

class ReadLockGuard {
public:
   explicit ReadLockGuard(RwLockable* lock) : lock_(lock) { lock_->LockRead(); }
   ~ReadLockGuard() { lock_->Unlock(); }
   ReadLockGuard(const ReadLockGuard&) = delete;
   ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
   RwLockable* lock_;
};

class WriteLockGuard {
public:
   explicit WriteLockGuard(RwLockable* lock) : lock_(lock) { lock_->LockWrite(); }
   ~WriteLockGuard() { lock_->Unlock(); }
   WriteLockGuard(const WriteLockGuard&) = delete;
   WriteLockGuard& operator=(const WriteLockGuard&) = delete;

private:
   RwLockable* lock_;
};

} // namespace System
} // namespace Lattix
