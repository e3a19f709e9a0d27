/*
 * Declares the POSIX side of the system factory, through which portable code obtains sockets,
 * locks, files, log writers and commands without naming a platform class. Most results come back
 * through a Ref out-parameter typed as the interface, which the call overwrites. Methods that can
 * fail report it by exception, not by a return code.
 */
#pragma once

#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

// The factory of this platform. It has no state.
class SystemFactoryPosix : public SystemFactory {
public:
   void CreateClientSocket(Ref<TCPClientSocket>& out) override;
   // Ties the socket to the given queue; the overload without one leaves that choice to the
   // socket's default constructor.
   void CreateClientSocket(WorkQueue* queue, Ref<TCPClientSocket>& out) override;
   void CreateServerSocket(Ref<TCPServerSocket>& out) override;
   int32_t GetDefaultLockRank() override { return 0; }
   void CreateMutex(int32_t rank, Ref<LockableObject>& out) override;
   // Kind must be 0 to 3; 0 asks for the unfair lock and the rest for the fair one.
   void CreateRWLock(uint32_t kind, int32_t rank, Ref<RWLockableObject>& out) override;
   void CreateCondition(Ref<Condition>& out) override;
   // The pool arrives already initialized, so the caller must not run Init on it again.
   void CreateThreadPool(Service::Config::View* configView, Ref<ThreadPool>& out) override;
   // Returns a plain pointer without handing over a reference, unlike the Create methods.
   ThreadPool* GetThreadPool() override;

   void CreateConsoleWriter(Ref<Writer>& out) override;
   void CreateErrorWriter(Ref<Writer>& out) override;
   void CreateConsoleReader(Ref<Reader>& out) override;
   void OpenFileWriter(const std::string& path, bool append, Ref<Writer>& out) override;
   // May delete and recreate a file that exists but denies writing, so a caller that appends
   // cannot count on the old content surviving. The mode text is applied to the replacement too.
   void OpenFileWriter(const std::string& path, const std::string& modeText, bool append,
                       Ref<Writer>& out) override;
   void OpenFileReader(const std::string& path, Ref<Reader>& out) override;
   // Builds a roller with fixed naming and hands it to the writer, so the caller gets the writer
   // alone and never sees the roller.
   void CreateRolloverLogWriter(const std::string& directory, const std::string& baseName,
                                int64_t maxSize, int32_t maxFiles, const LogFileCallback& onOpen,
                                const LogFileCallback& onClose, const std::string& modeText,
                                bool compressOnRoll, int32_t compressionLevel,
                                Ref<Writer>& out) override;
   void CreateFileRoller(const std::string& directory, const std::string& baseName,
                         const std::string& separator, const std::string& extension,
                         const std::string& modeText, int32_t maxFiles, int32_t compressionLevel,
                         int32_t flags, Ref<FileRoller>& out) override;

   void CreateBacktrace(Ref<Backtrace>& out) override;
   void CreateFrameWalkBacktrace(Ref<Backtrace>& out) override;

   void CreateFile(const std::string& path, Ref<File>& out) override;
   // Throws FileIOException when no temporary directory is accessible; the result stands for the
   // directory itself, not for a new file in it.
   void CreateTempDirFile(Ref<File>& out) override;
   void CreateFileHandle(const std::string& path, Ref<FileHandle>& out) override;
   void LoadSharedLibrary(const std::string& path, Ref<SharedLibrary>& out) override;
   void CreateLocalClientSocket(const std::string& path, int32_t unused, WorkQueue* queue,
                                Ref<NamedPipeClientStream>& out) override;
   void CreateLocalClientSocket(const std::string& path, int32_t unused, Ref<NamedPipeClientStream>& out) override;
   void CreateLocalServerSocket(const std::string& path, int32_t flags, Ref<NamedPipeServer>& out) override;
   void CreateImpersonator(Ref<Impersonator>& out) override;
   Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, Ref<DescriptorStream>& out) override;
   Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, WorkQueue* queue, Ref<DescriptorStream>& out) override;
   Ref<DescriptorStream>& CreateDescriptorStream(int32_t fd, WorkQueue* queue, WorkQueue* completionQueue,
                                                 Ref<DescriptorStream>& out) override;
   Ref<SysCommand> CreateSysCommand() override;
   // Copies only the non-empty fields of the spec into a new command and does not start it.
   void CreateSysCommand(const SysCommandSpec& spec, Ref<SysCommand>& out) override;
};

} // namespace System
} // namespace Lattix
