#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class Reader;
class Writer;

namespace System {

class Backtrace;
class Condition;
class File;
class DescriptorStream;
class Impersonator;
class FileHandle;
class FileRoller;
class LockableObject;
class NamedPipeClientStream;
class NamedPipeServer;
class RWLockableObject;
class SharedLibrary;
class SysCommand;
struct SysCommandSpec;
class TCPClientSocket;
class TCPServerSocket;
class ThreadPool;
class ThreadPoolWorkBinder;
class WorkQueue;

// The one place where platform objects are created. Every creating operation
// stores the new object into the caller's reference (releasing what it held);
// on failure the reference is left unchanged.
class SystemFactory {
public:
   // TCP sockets; on a pool thread. The first client's stream completions run on
   // the calling thread's current work queue, the second's on queue.
   virtual void CreateClientSocket(Ref<TCPClientSocket>& out) = 0;
   virtual void CreateClientSocket(WorkQueue* queue, Ref<TCPClientSocket>& out) = 0;
   virtual void CreateServerSocket(Ref<TCPServerSocket>& out) = 0;

   virtual int32_t GetDefaultLockRank() = 0;
   virtual void CreateMutex(int32_t rank, Ref<LockableObject>& out) = 0;
   // Kind 0: the unfair reader/writer lock; kinds 1-3: the fair one.
   virtual void CreateRWLock(uint32_t kind, int32_t rank, Ref<RWLockableObject>& out) = 0;
   virtual void CreateCondition(Ref<Condition>& out) = 0;
   // The process's pool from the "lattix/threadPool" view, initialised; out is
   // assigned only when construction and Init succeeded.
   virtual void CreateThreadPool(Service::Config::View* configView, Ref<ThreadPool>& out) = 0;
   // The pool of the calling thread's pool record; null when it holds none.
   virtual ThreadPool* GetThreadPool() = 0;

   virtual void CreateConsoleWriter(Ref<Writer>& out) = 0;
   virtual void CreateErrorWriter(Ref<Writer>& out) = 0;
   virtual void CreateConsoleReader(Ref<Reader>& out) = 0;
   virtual void OpenFileWriter(const std::string& path, bool append, Ref<Writer>& out) = 0;
   // modeText: permission bits as octal text, empty for the writer's default.
   virtual void OpenFileWriter(const std::string& path, const std::string& modeText, bool append,
                               Ref<Writer>& out) = 0;
   virtual void OpenFileReader(const std::string& path, Ref<Reader>& out) = 0;

   // Called with each log file a rolling writer opens, and with each file it leaves.
   using LogFileCallback = std::function<void(Writer*)>;
   // Numbered files directory/baseName-N.log of at most maxSize log bytes each
   // (maxFiles -1: no limit); the first one is opened at once.
   virtual void CreateRolloverLogWriter(const std::string& directory, const std::string& baseName,
                                        int64_t maxSize, int32_t maxFiles,
                                        const LogFileCallback& onOpen,
                                        const LogFileCallback& onClose,
                                        const std::string& modeText, bool compressOnRoll,
                                        int32_t compressionLevel, Ref<Writer>& out) = 0;
   // flags: FileRoller::Flags.
   virtual void CreateFileRoller(const std::string& directory, const std::string& baseName,
                                 const std::string& separator, const std::string& extension,
                                 const std::string& modeText, int32_t maxFiles,
                                 int32_t compressionLevel, int32_t flags,
                                 Ref<FileRoller>& out) = 0;

   // Unwinder-based capture of up to 62 frames of the calling thread.
   virtual void CreateBacktrace(Ref<Backtrace>& out) = 0;
   // The same with the C library's frame walker.
   virtual void CreateFrameWalkBacktrace(Ref<Backtrace>& out) = 0;

   virtual void CreateFile(const std::string& path, Ref<File>& out) = 0;
   virtual void CreateTempDirFile(Ref<File>& out) = 0;
   virtual void CreateFileHandle(const std::string& path, Ref<FileHandle>& out) = 0;
   // An empty path loads the running program.
   virtual void LoadSharedLibrary(const std::string& path, Ref<SharedLibrary>& out) = 0;

   // UNIX-domain sockets; on a pool thread. The clients' int is not used; their
   // stream completions run on queue, or on the calling thread's current work
   // queue. The server listens when returned; flags bit 3 (8) opens its socket
   // file to everybody.
   virtual void CreateLocalClientSocket(const std::string& path, int32_t unused, WorkQueue* queue,
                                        Ref<NamedPipeClientStream>& out) = 0;
   virtual void CreateLocalClientSocket(const std::string& path, int32_t unused,
                                        Ref<NamedPipeClientStream>& out) = 0;
   virtual void CreateLocalServerSocket(const std::string& path, int32_t flags, Ref<NamedPipeServer>& out) = 0;

   // Switches the calling thread's identity (root processes only).
   virtual void CreateImpersonator(Ref<Impersonator>& out) = 0;

   // A stream over a descriptor the process holds, owned by the stream from then
   // on: on the calling thread's current work queue, on queue, or on queue with
   // its completions on completionQueue. Returns out.
   virtual Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, Ref<DescriptorStream>& out) = 0;
   virtual Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, WorkQueue* queue,
                                                         Ref<DescriptorStream>& out) = 0;
   virtual Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, WorkQueue* queue, WorkQueue* completionQueue,
                                                         Ref<DescriptorStream>& out) = 0;

   // A child-process command; the second applies the non-empty settings of spec.
   virtual Ref<SysCommand> CreateSysCommand() = 0;
   virtual void CreateSysCommand(const SysCommandSpec& spec, Ref<SysCommand>& out) = 0;

   virtual ~SystemFactory() {}
};

// Installs the default (POSIX) factory when none is installed and answers the
// current one; a fatal assertion once static initialisation has completed.
SystemFactory* InitSystemFactory();

// The current factory; the default one is installed on first use.
SystemFactory* GetSystemFactory();

// The current factory's GetThreadPool: null off a pool thread.
ThreadPool* GetThreadPool();
// The work binder of the calling thread's pool; WrongThreadException off a pool thread.
ThreadPoolWorkBinder* GetCurrentWorkBinder();

} // namespace System
} // namespace Lattix
