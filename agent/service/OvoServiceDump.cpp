// The state dump: its frame, the service's own section, the dump log and the
// requests that lead to a dump.
#include <string>
#include <vector>

#include "agent/interfaces/EventManager.h"
#include "agent/service/OvoDumpWriter.h"
#include "agent/service/OvoMain.h"
#include "agent/service/OvoServiceImpl.h"
#include "common/WorkItem.h"
#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxMutex.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SyslogLogWriter.h"
#include "lattix/posix/SyslogWriter.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/schema/PlexoCoreSchema.h"

using Ivex::Notifications::Notification;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::System::WriteLockGuard;

namespace Notifications = Ivex::Notifications;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// A dump that is not the user's lists only the newest events.
constexpr size_t kShortDumpEvents = 20;

// One path component: no "/", not "." or "..".
bool IsPlainFileName(const std::string& name)
{
   return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Stops at one character, so "/logs//" becomes "/logs" while the root "/" stays as it is. Without
// this a configured trailing slash would make the directory comparison in ResolveDumpPath fail.
std::string WithoutTrailingSlashes(std::string directory)
{
   while (directory.size() > 1 && directory.back() == '/') {
      directory.pop_back();
   }
   return directory;
}

// A named dump goes into the log directory and nowhere else: a plain file
// name there, or an absolute path whose directory is the log directory
// itself. False, with the reason, for any other name.
bool ResolveDumpPath(const std::string& name, std::string& path, std::string& refusal)
{
   const std::string logDirectory = WithoutTrailingSlashes(GetAgentLogDirectory());
   if (name.empty() || name[0] != '/') {
      // The path is filled in before the name is checked because FailDumpFile logs it for a
      // refused name too.
      path = logDirectory + "/" + name;
      if (IsPlainFileName(name)) {
         return true;
      }
   } else {
      path = name;
      const size_t slash = name.rfind('/');
      // For "/a" the last slash is at 0 and the part before it is empty, so the root is named
      // explicitly.
      const std::string directory = slash == 0 ? std::string("/") : name.substr(0, slash);
      // The comparison is plain text. With the log directory "/logs", "/logs/a.txt" splits into
      // "/logs" and "a.txt" and passes, while "/logs/../a.txt" gives the directory "/logs/.." and
      // is refused. Another spelling of the same directory, such as a doubled slash, is refused as
      // well.
      if (IsPlainFileName(name.substr(slash + 1)) && directory == logDirectory) {
         return true;
      }
   }
   refusal = "a dump file must be a file of the log directory " + logDirectory;
   return false;
}

[[noreturn]] void FailDumpFile(const std::string& path, const std::string& error)
{
   // The path goes to the log, while the fault returned to the caller carries just the reason.
   OvoServiceImpl::Log(LOG_ERROR, "Failed to create dump file %1: %2", path, error);
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(error);
   fault->Throw();
}

Ref<Lattix::Writer> OpenDumpFile(const std::string& name)
{
   std::string path;
   std::string refusal;
   // The name is settled before the file system is touched, so a refused name creates no file.
   // Refusals and open errors leave through the same SystemError fault.
   if (!ResolveDumpPath(name, path, refusal)) {
      FailDumpFile(path, refusal);
   }
   Ref<Lattix::Writer> writer;
   try {
      Lattix::System::GetSystemFactory()->OpenFileWriter(path, false, writer);
   } catch (const Lattix::Exception& error) {
      FailDumpFile(path, error.what());
   }
   return writer;
}

int32_t LevelOf(const std::string& name, const char* key)
{
   // An empty setting skips the parser and means LOG_TRIVIA, so an unconfigured output sets no
   // stricter limit of its own.
   return name.empty() ? LOG_TRIVIA : Lattix::Service::ParseLogLevel(name, LOG_TRIVIA, key);
}

} // namespace

const char* OvoServiceImpl::GetDumpReasonName(int32_t reason)
{
   // DUMP_USER has no case of its own: it and any unknown number fall to the default and read
   // "User".
   switch (reason) {
   case DUMP_FAILOVER_START:
      return "FailoverStart";
   case DUMP_FAILOVER_END:
      return "FailoverEnd";
   case DUMP_ISOLATION:
      return "Isolation";
   case DUMP_PARTITION:
      return "Partition";
   default:
      return "User";
   }
}

void OvoServiceImpl::DumpDebugInfo(const Plexo::Schema::OptionalValue<std::string>& filename)
{
   // Writes on the caller's thread and returns when the dump is finished. DUMP_USER is what makes
   // the sections print their full lists.
   WriteDump(filename, DUMP_USER);
}

void OvoServiceImpl::RequestDump(int32_t reason)
{
   {
      // The reason is recorded before the check for a scheduler, so GetRequestedDumps reports
      // requests that lead to no dump as well.
      std::lock_guard<std::mutex> hold(recordLock);
      requestedDumps.push_back(reason);
   }
   if (!scheduledDump) {
      return;
   }
   // A run not started yet takes the latest reason.
   scheduledDumpReason.store(reason);
   // The reason has to be stored before Request, because the run reads it when it starts. If
   // DUMP_ISOLATION and then DUMP_FAILOVER_END are stored before that, the run reports
   // "FailoverEnd". The end of a failover is not rate limited, so the dump that closes a failover
   // is not held back by the one that opened it.
   const bool rateLimited = reason == DUMP_FAILOVER_START || reason == DUMP_ISOLATION || reason == DUMP_PARTITION;
   scheduledDump->Request(0, rateLimited);
}

void OvoServiceImpl::RunScheduledDump()
{
   // With no file name the dump goes to the shared writer made by SetupDumpWriter.
   WriteDump(Plexo::Schema::OptionalValue<std::string>(), scheduledDumpReason.load());
}

void OvoServiceImpl::SetupDumpWriter()
{
   // WriteDump reads dumpWriter under the read lock, so the log and the writer are replaced
   // together under the write lock.
   WriteLockGuard hold(this);
   // GetString takes the key first and the default second; GetLong and GetBool take them the other
   // way round.
   const std::string directory = YoxConfig::GetString("ovo.dumpDirectory", GetAgentLogDirectory());
   const int64_t maxFileSize = YoxConfig::GetLong(1048576, "log.maxFileSize");
   const int64_t maxFileNum = YoxConfig::GetLong(10, "log.maxFileNum");
   const std::string syslogLevel = YoxConfig::GetString("log.syslogLevel", "");
   const std::string fileLevel = YoxConfig::GetString("log.level", "");
   const bool outputToSyslog = YoxConfig::GetBool(true, "log.outputToSyslog");

   Ref<Lattix::Writer> rolling;
   try {
      Lattix::Service::LogHeaderWriter header = Lattix::Service::GetDefaultLogHeaderWriter();
      Lattix::System::GetSystemFactory()->CreateRolloverLogWriter(
         directory, "ovoDump", maxFileSize, static_cast<int32_t>(maxFileNum), header, header, "", true, -1, rolling);
   } catch (const Lattix::Exception& error) {
      // A log directory that cannot be used is no reason to go without dumps: the rolling file is
      // left out and syslog, if enabled, still gets them.
      Log(LOG_INFO, "Failed to create rollover log writer: %1", error);
      rolling = nullptr;
   }
   Lattix::Service::LogWriterMap outputs;
   if (outputToSyslog) {
      outputs["syslog"] = Lattix::Service::CreateSyslogLogWriter(Lattix::Service::CreateSyslogWriter(),
                                                                 LevelOf(syslogLevel, "log.syslogLevel"));
   }
   if (rolling) {
      outputs["file"] = Lattix::Service::CreateFileLogWriter(rolling, LevelOf(fileLevel, "log.level"));
   }
   // The logger is made even when both outputs are missing. WriteDump asserts that there is a
   // writer, so dumps then go nowhere instead of stopping the program.
   Ref<Lattix::Service::Logger> logger(new Lattix::Service::Logger("OvoDump", outputs, false));
   logger->level = LOG_INFO;
   dumpLog = logger;
   dumpWriter = new OvoDumpWriter(logger);
}

void OvoServiceImpl::WriteDump(const Plexo::Schema::OptionalValue<std::string>& filename, int32_t reason)
{
   // Picks the target, waits for its turn, writes the frame and lets the next dump in. Dumps are
   // serialised because their sections would otherwise mix in the shared writer.
   Ref<Lattix::Writer> target;
   if (filename.set) {
      // Opening comes before the wait, so a bad name fails at once and does not sit behind a
      // running dump.
      target = OpenDumpFile(filename.value);
   } else {
      // Just the reference is copied under the lock. The lock must be free again before the
      // sections run, because OnDumpStateChange takes the write lock of this same object.
      Lattix::System::ReadLockGuard hold(this);
      target = dumpWriter;
   }
   LATTIX_ASSERT(target);
   // Each module's section takes its own locks: a dump must start with none held.
   LATTIX_ASSERT(YoxMutex::NoneHeldByCurrentThread());
   LATTIX_ASSERT(dumpMutex);
   {
      YoxMutex::ScopedLock hold(dumpMutex.Get());
      // The mutex guards the flag and is not held while the sections run. Broadcast wakes all
      // waiters, the first one sets the flag again, and the others find it set and go back to
      // waiting.
      while (dumpInProgress) {
         dumpMutex->Wait(0);
      }
      dumpInProgress = true;
   }
   // Cleared also when a section throws, so later dumps do not wait forever.
   struct InProgress {
      OvoServiceImpl* service;
      ~InProgress()
      {
         YoxMutex::ScopedLock hold(service->dumpMutex.Get());
         service->dumpInProgress = false;
         service->dumpMutex->Broadcast();
      }
   } inProgress{this};
   WriteDumpFrame(target.Get(), reason);
   if (!filename.set) {
      // The next unnamed dump gets this same writer, so its Close has to leave it fit for further
      // writing.
      target->Close();
   }
}

void OvoServiceImpl::WriteDumpFrame(Lattix::Writer* target, int32_t reason)
{
   // The operation id is taken from the calling thread, which ties the dump to the call that asked
   // for it.
   const std::string opId = YoxLRO::GetCurrentOpId();
   Lattix::FormatToWriter(target, "BEGIN DUMP\n");
   Lattix::FormatToWriter(target, "Time=%1\n", Lattix::System::DateTime::GetLocalNow().ToIso8601String());
   Lattix::FormatToWriter(target, "OpId=%1\n", opId);
   Lattix::FormatToWriter(target, "Dump Reason=%1\n", GetDumpReasonName(reason));
   Ref<Notifications::DumpStateChange> change(new Notifications::DumpStateChange);
   change->writer = target;
   change->reason = reason;
   Ref<Notification<Notifications::DumpStateChange>> notification(
      new Notification<Notifications::DumpStateChange>(change));
   // The listeners write their sections into the target during this call. They must be done when
   // it returns, because the END DUMP line follows directly and closes the frame.
   notification->Dispatch();
   Lattix::FormatToWriter(target, "END DUMP\n\n\n");
}

bool OvoServiceImpl::OnDumpStateChange(const Notification<Notifications::DumpStateChange>* notification)
{
   const Notifications::DumpStateChange* request = notification->GetChange();
   Lattix::Writer* out = request->writer;
   const bool userDump = request->reason == DUMP_USER;
   // Held for the whole section so that the lists and their printed counts agree. A thread that
   // already held this lock would block here, which is why WriteDump insists on starting with
   // none.
   WriteLockGuard hold(this);
   Lattix::FormatToWriter(out, "\nMODULE=OvoService \n");
   Lattix::FormatToWriter(out, "Cluster state: %1 (%2)\n", clusterStateName, clusterState);
   Lattix::FormatToWriter(out, "\nSlave states (%1):\n", slaves.size());
   for (const auto& slave : slaves) {
      Lattix::FormatToWriter(out, "\t%1: %2\n", slave.first, slave.second);
   }
   if (userDump) {
      Lattix::FormatToWriter(out, "\nProtected vms (%1):\n", protectedVms.size());
      for (const std::string& vm : protectedVms) {
         Lattix::FormatToWriter(out, "\t%1\n", vm);
      }
      Lattix::FormatToWriter(out, "\nUnprotect request vms (%1):\n", unprotectRequests.size());
      for (const std::string& vm : unprotectRequests) {
         Lattix::FormatToWriter(out, "\t%1\n", vm);
      }
      Lattix::FormatToWriter(out, "\nLocked datastores (%1):\n", lockedDatastores.size());
      for (const auto& datastore : lockedDatastores) {
         Lattix::FormatToWriter(out, "\t%1 owned=%2\n", datastore.first, datastore.second);
      }
   }
   Lattix::FormatToWriter(out, "\nEvents (%1):\n", events.size());
   size_t written = 0;
   // Walks from the newest event back. With 50 events a failover dump prints "Events (50)" and 20
   // lines; a user dump prints all 50.
   for (auto position = events.rbegin(); position != events.rend(); ++position) {
      if (!userDump && written == kShortDumpEvents) {
         break;
      }
      std::string description;
      Ivex::DescribeEvent(position->Get(), description);
      Lattix::FormatToWriter(out, "\t%1\n", description);
      ++written;
   }
   return true;
}

void OvoServiceImpl::PollDumpRequest()
{
   // Start makes the first call and each run then arms the next one, so the interval counts from
   // the end of a dump and two polls do not overlap.
   if (OvoTakeDumpRequest()) {
      DumpDebugInfo(Plexo::Schema::OptionalValue<std::string>());
   }
   // The captured reference keeps the service alive as long as a poll is pending.
   Ref<OvoServiceImpl> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   // The interval is read again at each arming, so a new value applies from the next one. An
   // interval of 5 seconds becomes 5000000 microseconds.
   ScheduleTimedWorkItem([self]() { self->PollDumpRequest(); },
                         static_cast<uint64_t>(dumpRequestPollIntervalSecs.load() * kMicrosPerSecond), timer, true);
}
