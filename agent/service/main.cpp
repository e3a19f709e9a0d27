// The agent's entry point.

#include <string>

#include "agent/service/OvoMain.h"
#include "common/YoxLog.h"
#include "common/YoxOs.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/CrashHandler.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/TypeSystemInit.h"

// Prepares logging, the type system, crash handlers and signal handlers in that order, then lets
// the options decide whether to go on to Ovo_main, whose result ends the process.
int main(int argc, char** argv)
{
   Lattix::Service::GetDefaultLoggerSafe();
   // The reference table is made once the application starts.
   Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
   Plexo::InitTypeSystem();
   Plexo::EnableVersionNegotiation();

   std::string program = argc > 0 ? argv[0] : "ovo";
   std::string logDirectory = GetAgentLogDirectory();
   Lattix::SetStaticInitCompleted();
   Lattix::System::SetDumpLocation(program.c_str(), logDirectory.c_str());
   Lattix::System::InstallCrashHandlers();

   InstallSignalHandlers();

   int32_t status = OvoHandleOptions(argc, argv);
   // Zero or more ends the run with that status, so 0 returns before Yoxd_EarlyInit; a negative
   // status means carry on.
   if (status >= 0) {
      return status;
   }
   if (!Yoxd_EarlyInit(true)) {
      OvoReportFailure(255);
      return -1;
   }
   const int32_t result = Ovo_main();
   if (result != 0) {
      OvoReportFailure(255);
   }
   YoxQuickExit(result);
}
