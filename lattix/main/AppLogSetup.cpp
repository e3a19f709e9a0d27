#include <list>
#include <string>

#include "lattix/main/AppImpl.h"
#include "lattix/main/AppLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LibLogBridge.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SyslogLogWriter.h"
#include "lattix/main/Writer.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/SyslogWriter.h"
#include "lattix/system/File.h"
#include "lattix/system/System.h"
#include "lattix/system/SystemFactory.h"
#include "lib/log/LogFacility.h"

namespace Lattix {
namespace Service {

namespace {

constexpr int32_t DEFAULT_MAX_FILE_SIZE = 10485760;

void AppendError(std::string& errors, const Exception& error)
{
   errors += "\nException: ";
   errors += GetTypeName(typeid(error));
   errors += error.GetMessage();
}

int32_t ParseFailureAction(const std::string& text)
{
   if (text == "continue") {
      return LogWriter::FAILURE_CONTINUE;
   }
   if (text == "break") {
      return LogWriter::FAILURE_BREAK;
   }
   if (text == "abort") {
      return LogWriter::FAILURE_ABORT;
   }
   throw InvalidArgumentException("Invalid failure action");
}

// The framework level 0..7 as the C library's minimum level.
int MapToLibLevel(int32_t level)
{
   static const int table[] = {0, 0, 1, 2, 3, 5, 6, 7};
   LATTIX_ASSERT(level >= 0 && level <= 7);
   return table[level];
}

} // namespace

LogHeaderWriter GetDefaultLogHeaderWriter()
{
   return [](Writer* writer) {
      if (writer == nullptr) {
         return;
      }
      App* app = GetApp();
      const ProductInfo& product = app->GetProductInfo();
      std::string section = FormatToString(
         "Section for %1, pid=%2, version=%3, build=%4, option=%5\n", product.name,
         static_cast<int32_t>(System::GetProcessId()), product.version,
         static_cast<uint32_t>(product.buildNumber), "BETA");
      System::DateTime now = System::DateTime::GetLocalNow();
      System::DateTime started = app->GetStartTime();
      char nowDate[16];
      char nowTime[16];
      char startDate[16];
      char startTime[16];
      FormatToWriter(writer, "%1T%2%3 - time the service was last started %4T%5%6, %7",
                     static_cast<const char*>(now.FormatDatePart(nowDate, sizeof nowDate)),
                     static_cast<const char*>(now.FormatTimeMillisPart(nowTime, sizeof nowTime)),
                     now.GetZoneDesignator(),
                     static_cast<const char*>(started.FormatDatePart(startDate, sizeof startDate)),
                     static_cast<const char*>(started.FormatTimeMillisPart(startTime, sizeof startTime)),
                     started.GetZoneDesignator(), section);
   };
}

void CreateLogFileWriter(const std::string& directory, const std::string& baseName,
                         int32_t maxFileSize, int32_t maxFileNum, const std::string& levelText,
                         const std::string& levelKey, const std::string& fileMode,
                         std::string& errors, Ref<LogWriter>& out)
{
   Ref<Config::View> root;
   GetApp()->GetConfig()->GetRootView(root);
   if (directory.empty() || baseName.empty()) {
      return;
   }
   Ref<Writer> rolling;
   try {
      System::SystemFactory* factory = System::GetSystemFactory();
      Ref<System::File> folder;
      factory->CreateFile(directory, folder);
      // An existing path must be a directory; a missing one is made with its parents.
      if (folder->Exists() ? !folder->IsDirectory() : !folder->CreateDirectory(true)) {
         throw Exception("Failed to create safe logging directory");
      }
      bool compressOnRoll = true;
      int32_t compressionLevel = -1;
      root->Get("log/compressOnRoll", compressOnRoll);
      root->Get("log/compressionLevel", compressionLevel);
      LogHeaderWriter header = GetDefaultLogHeaderWriter();
      factory->CreateRolloverLogWriter(directory, baseName, maxFileSize, maxFileNum, header, header,
                                       fileMode, compressOnRoll, compressionLevel, rolling);
   } catch (const Exception& error) {
      AppendError(errors, error);
      return;
   }
   if (rolling.IsNull()) {
      return;
   }
   Ref<LogWriter> writer =
      CreateFileLogWriter(rolling, ParseLogLevel(levelText, LOG_TRIVIA, levelKey.c_str()));
   std::string action = "continue";
   root->Get("log/rolloverFailureAction", action);
   writer->failureAction = ParseFailureAction(action);
   out = writer;
}

void DumpEarlyLogs(App* application, Logger* logger, int32_t level)
{
   (void)application;
   Ref<LogOutput> output = logger->GetOutput();
   Ref<LogWriter> early;
   if (!output->RemoveWriter("EarlyInit", early)) {
      return;
   }
   AppLog(LOG_VERBOSE, "-- BEGIN -- Dumping early logs");
   std::string text = early->ToString();
   if (!text.empty()) {
      output->LockExclusive();
      try {
         output->Write(level, text.data(), static_cast<int32_t>(text.size()));
      } catch (...) {
         output->UnlockExclusive();
         throw;
      }
      output->UnlockExclusive();
   }
   AppLog(LOG_VERBOSE, "-- FINISH -- Dumping early logs");
}

void AppImpl::ConfigureLogging()
{
   std::string errors;
   std::string level;
   std::string directory;
   std::string name;
   bool namePresent = false;
   bool useOldPrefix = false;
   try {
      rootView_->Get("log/level", level);
      rootView_->Get("log/directory", directory);
      namePresent = rootView_->Exists("log/name");
      rootView_->Get("log/name", name);
      rootView_->Get("log/useOldLogPrefix", useOldPrefix);
   } catch (const Exception& error) {
      AppendError(errors, error);
   }
   if (namePresent && !useOldPrefix) {
      CheckComponentName(name);
   }
   SetUseOldLogPrefix(useOldPrefix);

   Logger* logger = GetDefaultLogger();
   Ref<LogOutput> output = logger->GetOutput();
   SetupFileLog(errors, output.Get(), directory, name);
   SetupConsoleLog(errors, output.Get());
   SetupSyslog(errors, output.Get());
   SetupAlternateLogs(errors, output.Get(), directory, name);
   DumpEarlyLogs(this, logger, LOG_INFO);

   if (!logger->SetLevelByName(level)) {
      logger->level = LOG_VERBOSE;
      AppLog(LOG_WARNING, "Unrecognized log/level '%1' using '%2'", level,
          GetLogLevelName(LOG_VERBOSE));
   }
   LogManager* manager = LogManager::Get();
   for (const auto& entry : manager->GetLoggers("")) {
      if (entry.second != "quiet") {
         manager->SetLoggerLevel(entry.first, level, false);
      }
   }
   SetupFastPath(logger, errors);
   if (!errors.empty() && logger->level > LOG_ERROR) {
      AppLog(LOG_WARNING, "Encountered errors while reading log parameters: %1", errors);
   }
   logger_ = logger;
   manager->ReadLevelRules(config_.Get());
}

void AppImpl::SetupFileLog(std::string& errors, LogOutput* output, const std::string& directory,
                           const std::string& name)
{
   bool outputToFiles = true;
   int32_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
   int32_t maxFileNum = 10;
   std::string fileLevel;
   std::string fileMode;
   try {
      rootView_->Get("log/outputToFiles", outputToFiles);
      rootView_->Get("log/maxFileSize", maxFileSize);
      rootView_->Get("log/maxFileNum", maxFileNum);
      rootView_->Get("log/fileLevel", fileLevel);
      rootView_->Get("log/fileMode", fileMode);
   } catch (const Exception& error) {
      AppendError(errors, error);
   }
   if (maxFileSize < 1) {
      FormatAppend(errors, "\nInvalid value for maxFileSize: %1.\nMax log file size set to the default value of %2",
                   maxFileSize, DEFAULT_MAX_FILE_SIZE);
      maxFileSize = DEFAULT_MAX_FILE_SIZE;
   }
   if (!outputToFiles) {
      return;
   }
   Ref<LogWriter> writer;
   CreateLogFileWriter(directory, name, maxFileSize, maxFileNum, fileLevel, "log/fileLevel",
                       fileMode, errors, writer);
   if (!writer.IsNull()) {
      output->AddWriter("file", writer);
   }
}

void AppImpl::SetupConsoleLog(std::string& errors, LogOutput* output)
{
   bool outputToConsole = !System::IsStdoutDevNull();
   std::string consoleLevel;
   try {
      rootView_->Get("log/outputToConsole", outputToConsole);
      rootView_->Get("log/consoleLevel", consoleLevel);
   } catch (const Exception& error) {
      AppendError(errors, error);
   }
   if (!outputToConsole) {
      return;
   }
   Ref<Writer> console;
   try {
      System::GetSystemFactory()->CreateConsoleWriter(console);
   } catch (...) {
      return;
   }
   output->AddWriter("console", CreateFileLogWriter(console, ParseLogLevel(consoleLevel, LOG_TRIVIA,
                                                                           "log/consoleLevel")));
}

void AppImpl::SetupSyslog(std::string& errors, LogOutput* output)
{
   bool outputToSyslog = false;
   std::string ident;
   std::string facility;
   std::string syslogLevel;
   std::string headerFile;
   bool writeHeader = true;
   try {
      rootView_->Get("log/outputToSyslog", outputToSyslog);
      rootView_->Get("log/syslog/ident", ident);
      rootView_->Get("log/syslog/facility", facility);
      rootView_->Get("log/syslogLevel", syslogLevel);
      rootView_->Get("log/syslog/logHeaderFile", headerFile);
      rootView_->Get("log/syslog/writeHeader", writeHeader);
   } catch (const Exception& error) {
      AppendError(errors, error);
   }
   if (!outputToSyslog) {
      return;
   }
   if (!headerFile.empty()) {
      try {
         Ref<Writer> file;
         System::GetSystemFactory()->OpenFileWriter(headerFile, false, file);
         GetDefaultLogHeaderWriter()(file.Get());
         file->Close();
      } catch (...) {
         // A header file that cannot be written is not worth failing the start for.
      }
   }
   OpenSyslog(ident, facility);
   Ref<SyslogWriter> syslog = CreateSyslogWriter();
   output->AddWriter("syslog", CreateSyslogLogWriter(syslog, ParseLogLevel(syslogLevel, LOG_TRIVIA,
                                                                          "log/syslogLevel")));
   if (writeHeader) {
      GetDefaultLogHeaderWriter()(syslog.Get());
   }
}

void AppImpl::SetupAlternateLogs(std::string& errors, LogOutput* output,
                                 const std::string& directory, const std::string& name)
{
   std::list<std::string> elements;
   rootView_->GetChildren("", "alternateLog", elements);
   for (const std::string& element : elements) {
      try {
         std::string altDirectory = directory;
         int32_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
         int32_t maxFileNum = 10;
         std::string fileLevel = "trivia";
         std::string fileMode;
         rootView_->Get(element + "/directory", altDirectory);
         rootView_->Get(element + "/maxFileSize", maxFileSize);
         rootView_->Get(element + "/maxFileNum", maxFileNum);
         rootView_->Get(element + "/fileLevel", fileLevel);
         std::string altName = fileLevel;
         rootView_->Get(element + "/name", altName);
         rootView_->Get(element + "/fileMode", fileMode);
         if (maxFileSize < 1) {
            FormatAppend(errors,
                         "\nInvalid value for altMaxFileSize: %1.\nMax log file size set to the default value of %2",
                         maxFileSize, DEFAULT_MAX_FILE_SIZE);
            maxFileSize = DEFAULT_MAX_FILE_SIZE;
         }
         Ref<LogWriter> writer;
         CreateLogFileWriter(altDirectory, name + "-" + altName, maxFileSize, maxFileNum, fileLevel,
                             element + "/fileLevel", fileMode, errors, writer);
         if (!writer.IsNull()) {
            output->AddWriter(altName, writer);
         }
      } catch (const Exception& error) {
         AppendError(errors, error);
      }
   }
}

void AppImpl::SetupFastPath(Logger* logger, std::string& errors)
{
   bool useFastPath = logger->level < LOG_VERBOSE;
   try {
      rootView_->Get("log/useFastPath", useFastPath);
   } catch (const Exception& error) {
      AppendError(errors, error);
   }
   SetUseFastPath(useFastPath);
   if (logger->level >= LOG_INFO) {
      Logger::Log(logger, LOG_INFO, "Logging uses fast path: %1", GetUseFastPath());
   }
}

void AppImpl::SetupCLibraryLogging()
{
   bool handle = true;
   try {
      rootView_->Get("lattix/handleKeltoLogging", handle);
   } catch (...) {
   }
   if (!handle) {
      AppLog(LOG_INFO, "The kelto/lib logs WILL NOT be handled by Lattix");
      return;
   }
   int libLevel = MapToLibLevel(GetDefaultLogger()->level);
   if (LogFacility_CreateCustomOutput(&LibLogCallback, libLevel) != nullptr) {
      AppLog(LOG_INFO, "The kelto/lib logs WILL be handled by Lattix");
      return;
   }
   AppLog(LOG_INFO, "Log Facility initialization failed!");
   AppLog(LOG_INFO, "The kelto/lib logs WILL NOT be handled by Lattix");
}

void AppImpl::SetupDumpLocation()
{
   std::string name = "lattixApp";
   std::string directory;
   bool outputToFiles = true;
   bool panicDirectoryPresent = false;
   try {
      rootView_->Get("log/outputToFiles", outputToFiles);
      rootView_->Get("log/directory", directory);
      rootView_->Get("log/name", name);
      panicDirectoryPresent = rootView_->Get("panic/directory", directory);
      rootView_->Get("panic/name", name);
   } catch (const Exception& error) {
      if (GetDefaultLogger()->level > LOG_ERROR) {
         AppLog(LOG_WARNING, "Encountered errors while reading log/panic parameters:\nException: %1",
             error);
      }
   }
   if ((outputToFiles || panicDirectoryPresent) && !directory.empty()) {
      System::SetDumpLocation(name.c_str(), directory.c_str());
   }
}

} // namespace Service
} // namespace Lattix
