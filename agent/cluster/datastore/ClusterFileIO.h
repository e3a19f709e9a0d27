#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
class DebugData;

namespace Cluster {

// The one path to datastore files and persisted state files. Every operation
// answers 0 or an errno value and never throws; interrupted calls are retried;
// a path is open at most once in the process; reads and writes can be made to
// fail through the debug tags "ClusterFileIO_ReadsFail" and
// "ClusterFileIO_WritesFail". No operation may be called while the thread
// holds a named mutex.
//
// Host-exclusive open: the flag kHostLockFlag asks for a file that no other
// holder has open with the flag. It is taken as an exclusive, non-blocking
// flock on the descriptor, so it holds across processes (and their network
// and mount namespaces) on the same file and ends with the holder; a file
// held elsewhere answers EBUSY (16). With the flag, O_TRUNC takes effect only
// once the lock is held, so an opener never truncates a held file, and the
// file locked is the one the path names once the lock is held.
class ClusterFileIO : public Lattix::ObjectImpl {
public:
   static constexpr int kHostLockFlag = 0x10000000;

   // Where the fault tags are looked up: the agent's debug manager.
   class DebugTagSource {
   public:
      virtual bool IsTagEnabled(const std::string& tag) = 0;
      virtual void GetTagData(const std::string& tag, Lattix::Ref<Ivex::DebugData>& out) = 0;

   protected:
      ~DebugTagSource() = default;
   };

   class File : public Lattix::ObjectImpl {
   public:
      // Positioned: no call depends on, or moves, a file offset shared with
      // another user of the descriptor. From offset until length bytes or
      // the end of the file; a short count with 0 is the end.
      int ReadAt(uint64_t offset, void* buffer, int length, int& bytesRead);
      // All length bytes at offset.
      int WriteAt(uint64_t offset, const void* buffer, int length);
      int Sync();
      int Stat(struct stat& out);
      // 0, or -1 when the system close failed; the file counts as closed either way.
      int Close();

      const std::string& GetPath() const { return path_; }
      int GetDescriptor() const { return descriptor_; }

   protected:
      ~File() override;

   private:
      friend class ClusterFileIO;
      File(int descriptor, const std::string& path, ClusterFileIO* owner);
      int CloseDescriptor();

      int descriptor_;
      const std::string path_;
      const Lattix::Ref<ClusterFileIO> owner_;
   };

   ClusterFileIO();

   // The process-wide instance. Create replaces (and releases) an earlier one.
   static void Create();
   static Lattix::Ref<ClusterFileIO> GetInstance();

   // Null: no tag fires. The source must outlive its use.
   static void SetDebugTagSource(DebugTagSource* source);

   // Flags and mode go to the system open, except kHostLockFlag (above); the
   // descriptor is close-on-exec. 16 when the path is already open here.
   int OpenFile(const std::string& path, int flags, int mode, Lattix::Ref<File>& out);
   int Stat(const std::string& path, struct stat& out);
   int Mkdir(const std::string& path, int mode);
   int Unlink(const std::string& path);
   // 16 when another holder has the new path open with kHostLockFlag; while
   // the rename runs, no holder can take the file it replaces.
   int Rename(const std::string& oldPath, const std::string& newPath);

   // fsync of the directory that holds path, so that a name just created,
   // renamed or removed there survives a power loss. A file system that keeps
   // no directory to sync (EINVAL) counts as synced.
   int SyncDirectoryOf(const std::string& path);

   bool IsOpen(const std::string& path);

protected:
   ~ClusterFileIO() override;

private:
   // False when the path is already registered.
   bool Register(const std::string& path);
   void Unregister(const std::string& path);
   // Opens up to this many times while the path is replaced between the open and the lock.
   static constexpr int kLockedOpenAttempts = 8;

   // flock without waiting; EBUSY when another holder has it.
   static int Lock(int descriptor, int operation);
   static int NamesFile(const std::string& path, int descriptor, bool& same);
   // The host-exclusive open: the path's file, locked, then truncated when asked.
   static int OpenLocked(const std::string& path, int flags, int mode, bool truncate, int& descriptor);
   static int HoldAgainstHolders(const std::string& path, int& held);

   Lattix::Ref<YoxMutex> fileIOLock_;
   std::set<std::string> openPaths_;
};

} // namespace Cluster
} // namespace Ivex
