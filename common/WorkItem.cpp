#include "common/WorkItem.h"

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"

bool IsAppThreadPoolRunning()
{
   return Lattix::Service::IsAppInitialized() &&
          !Lattix::Service::GetApp()->GetThreadPool()->IsShuttingDown();
}
