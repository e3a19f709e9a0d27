/*
 * Creates the POSIX and asio implementations behind the abstract system interfaces and hands them
 * out as references to the interface types. Many methods just construct one class; the others add
 * a choice, a check or a setup step. The simpler overloads lead to the fuller ones where noted:
 * opening a writer without a mode passes an empty one, and the rollover writer gets its roller
 * from CreateFileRoller. The factory keeps nothing it creates, so lifetime rests with the
 * references the caller holds.
 */
#include "lattix/posix/SystemFactoryPosix.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lattix/asio/LocalClientSocketAsio.h"
#include "lattix/asio/LocalServerSocketAsio.h"
#include "lattix/asio/TCPClientSocketAsio.h"
#include "lattix/asio/TCPServerSocketAsio.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/ConditionPosix.h"
#include "lattix/posix/FileHandleImpl.h"
#include "lattix/posix/FileImpl.h"
#include "lattix/posix/FileReaderPosix.h"
#include "lattix/posix/FileWriterPosix.h"
#include "lattix/posix/SharedLibraryPosix.h"
#include "lattix/posix/ThreadControlPosix.h"
#include "lattix/system/BacktraceImpl.h"
#include "lattix/system/FileRollerImpl.h"
#include "lattix/system/MutexImpl.h"
#include "lattix/system/RWLockWithTls.h"
#include "lattix/system/RolloverLogWriterImpl.h"
#include "lattix/posix/SysCommandPosix.h"
#include "lib/file/FileTemp.h"

namespace Lattix {
namespace System {

namespace {

// Returns a writer only after Open has succeeded. An exception from Open passes through to the
// caller, which OpenFileWriter uses to notice a denied permission.
Ref<Writer> OpenWriter(const std::string& path, const std::string& modeText, bool append)
{
   Ref<FileWriterPosix> writer(new FileWriterPosix);
   writer->Open(path, modeText, append);
   return writer;
}

// The calling user's private temporary directory; empty when none is accessible.
std::string GetTempDirectory()
{
   // The buffer comes from C code and is released with free, so the text is copied into a string
   // first.
   char* directory = FileGetTmpDir(false, false);
   if (directory == nullptr) {
      return std::string();
   }
   std::string path(directory);
   free(directory);
   return path;
}

} // namespace

void SystemFactoryPosix::CreateMutex(int32_t rank, Ref<LockableObject>& out)
{
   out = new MutexImpl(rank);
}

void SystemFactoryPosix::CreateRWLock(uint32_t kind, int32_t rank, Ref<RWLockableObject>& out)
{
   // Kind 0 selects the unfair lock, and 1, 2 and 3 all give the same fair lock; the assertion
   // rejects larger values, which would otherwise pass as fair.
   LATTIX_ASSERT(kind <= 3);
   if (kind == 0) {
      out = new UnfairRWLockObject(rank);
   } else {
      out = new FairRWLockObject(rank);
   }
}

void SystemFactoryPosix::CreateCondition(Ref<Condition>& out)
{
   out = new ConditionPosix;
}

void SystemFactoryPosix::CreateThreadPool(Service::Config::View* configView, Ref<ThreadPool>& out)
{
   // This local reference holds the control object at least until Init has finished.
   Ref<ThreadControl> control(new ThreadControlPosix);
   Ref<ThreadPoolFair> pool(new ThreadPoolFair(configView, control.Get()));
   // The pool is initialized before it is handed out: if Init throws, out still holds what it held
   // before.
   pool->Init();
   out = pool;
}

void SystemFactoryPosix::CreateClientSocket(Ref<TCPClientSocket>& out)
{
   out = new TCPClientSocketAsio();
}

void SystemFactoryPosix::CreateClientSocket(WorkQueue* queue, Ref<TCPClientSocket>& out)
{
   out = new TCPClientSocketAsio(queue);
}

void SystemFactoryPosix::CreateServerSocket(Ref<TCPServerSocket>& out)
{
   out = new TCPServerSocketAsio();
}

ThreadPool* SystemFactoryPosix::GetThreadPool()
{
   // The answer comes from GetThreadPoolOfThread and not from this factory; CreateThreadPool
   // records nothing here that this call could find.
   return GetThreadPoolOfThread();
}

void SystemFactoryPosix::CreateConsoleWriter(Ref<Writer>& out)
{
   out = new ConsoleWriterPosix;
}

void SystemFactoryPosix::CreateErrorWriter(Ref<Writer>& out)
{
   out = new ErrorWriterPosix;
}

void SystemFactoryPosix::CreateConsoleReader(Ref<Reader>& out)
{
   out = new ConsoleReaderPosix;
}

void SystemFactoryPosix::OpenFileWriter(const std::string& path, bool append, Ref<Writer>& out)
{
   // An empty mode text stands for no particular mode requested; the replacement of an unwritable
   // file applies to this overload too.
   OpenFileWriter(path, std::string(), append, out);
}

void SystemFactoryPosix::OpenFileWriter(const std::string& path, const std::string& modeText,
                                        bool append, Ref<Writer>& out)
{
   // Only a denied permission leads to the second attempt. Other failures, such as a missing
   // directory or a full disk, leave at once, and the existing file is not touched.
   try {
      out = OpenWriter(path, modeText, append);
      return;
   } catch (const FileIOPermissionDeniedException&) {
   }
   // A file left by another user that we may delete but not write: replace it.
   Ref<File> file;
   // This makes a File object for the path; it does not create anything on disk by itself here, as
   // the Exists check that follows depends on.
   CreateFile(path, file);
   if (file->Exists()) {
      try {
         // An InvalidArgumentException from Delete is dropped because the second open then decides
         // the outcome: if the file still cannot be written, its exception reaches the caller.
         // Other exception types from Delete are not caught. After a successful delete the new
         // file starts empty, even when append is true.
         file->Delete();
      } catch (const InvalidArgumentException&) {
      }
   }
   // The replacement keeps the bits the caller asked for: a private file must not
   // come back readable by everyone.
   out = OpenWriter(path, modeText, append);
}

void SystemFactoryPosix::OpenFileReader(const std::string& path, Ref<Reader>& out)
{
   Ref<FileReaderPosix> reader(new FileReaderPosix);
   // Opened before out is assigned, so a failed open leaves the caller's reference unchanged.
   reader->Open(path);
   out = reader;
}

void SystemFactoryPosix::CreateRolloverLogWriter(const std::string& directory,
                                                 const std::string& baseName, int64_t maxSize,
                                                 int32_t maxFiles, const LogFileCallback& onOpen,
                                                 const LogFileCallback& onClose,
                                                 const std::string& modeText, bool compressOnRoll,
                                                 int32_t compressionLevel, Ref<Writer>& out)
{
   // The limits are checked before the roller and the writer are built.
   RolloverLogWriterImpl::Validate(maxSize, maxFiles);
   // The link flag is always set, and compression is added only on request: with compressOnRoll
   // false, flags equals MAINTAIN_LINK alone, and compressionLevel is still passed on.
   int32_t flags = FileRoller::MAINTAIN_LINK | (compressOnRoll ? FileRoller::COMPRESS : 0);
   Ref<FileRoller> roller;
   // The separator and extension are fixed here; a caller needing others has to use
   // CreateFileRoller directly. The writer shares this roller and decides by maxSize, while the
   // roller receives maxFiles.
   CreateFileRoller(directory, baseName, "-", ".log", modeText, maxFiles, compressionLevel, flags,
                    roller);
   out = new RolloverLogWriterImpl(maxSize, roller, onOpen, onClose);
}

void SystemFactoryPosix::CreateFileRoller(const std::string& directory, const std::string& baseName,
                                          const std::string& separator,
                                          const std::string& extension,
                                          const std::string& modeText, int32_t maxFiles,
                                          int32_t compressionLevel, int32_t flags,
                                          Ref<FileRoller>& out)
{
   out = new FileRollerImpl(directory, baseName, separator, extension, modeText, maxFiles,
                            compressionLevel, flags);
}

void SystemFactoryPosix::CreateBacktrace(Ref<Backtrace>& out)
{
   out = new BacktraceImpl(CaptureMethod::UNWIND);
}

// Differs from CreateBacktrace only in the capture method passed to the same class.
void SystemFactoryPosix::CreateFrameWalkBacktrace(Ref<Backtrace>& out)
{
   out = new BacktraceImpl(CaptureMethod::FRAME_WALK);
}

void SystemFactoryPosix::CreateFile(const std::string& path, Ref<File>& out)
{
   out = new FileImpl(path);
}

void SystemFactoryPosix::CreateTempDirFile(Ref<File>& out)
{
   std::string directory = GetTempDirectory();
   // An empty string is GetTempDirectory's sign of failure. It must not reach FileImpl, which
   // would then stand for an empty path instead of a directory.
   if (directory.empty()) {
      throw FileIOException("", "No temp directory is accessible");
   }
   out = new FileImpl(directory);
}

void SystemFactoryPosix::CreateFileHandle(const std::string& path, Ref<FileHandle>& out)
{
   out = new FileHandleImpl(path);
}

void SystemFactoryPosix::LoadSharedLibrary(const std::string& path, Ref<SharedLibrary>& out)
{
   out = new SharedLibraryPosix(path);
}

// The unnamed integer is part of the interface's signature and has no effect here. The overload
// without a queue uses the constructor that takes only the path.
void SystemFactoryPosix::CreateLocalClientSocket(const std::string& path, int32_t, WorkQueue* queue,
                                                 Ref<NamedPipeClientStream>& out)
{
   out = new LocalClientSocketAsio(path, queue);
}

void SystemFactoryPosix::CreateLocalClientSocket(const std::string& path, int32_t, Ref<NamedPipeClientStream>& out)
{
   out = new LocalClientSocketAsio(path);
}

void SystemFactoryPosix::CreateLocalServerSocket(const std::string& path, int32_t flags, Ref<NamedPipeServer>& out)
{
   out = new LocalServerSocketAsio(path, flags);
}

Ref<SysCommand> SystemFactoryPosix::CreateSysCommand()
{
   return Ref<SysCommand>(new SysCommandPosix);
}

void SystemFactoryPosix::CreateSysCommand(const SysCommandSpec& spec, Ref<SysCommand>& out)
{
   // Built through the other overload, so both give the same kind of command; this one only fills
   // it in.
   Ref<SysCommand> command = CreateSysCommand();
   if (!spec.command.empty()) {
      command->SetCommand(spec.command);
   }
   if (!spec.arguments.empty()) {
      command->SetArguments(spec.arguments);
   }
   // An empty field means that the setter is not called and the command keeps its own default. An
   // empty environment therefore does not ask for a child without variables.
   if (!spec.environment.empty()) {
      command->SetEnvironment(spec.environment);
   }
   if (!spec.workingDirectory.empty()) {
      command->SetWorkingDirectory(spec.workingDirectory);
   }
   // Assigned last, so that an exception from a setter does not leave the caller with a
   // half-configured command.
   out = command;
}

} // namespace System
} // namespace Lattix
