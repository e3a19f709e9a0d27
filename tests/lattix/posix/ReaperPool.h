#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/SysCommandPosix.h"
#include "lattix/system/ChildReaper.h"
#include "tests/lattix/asio/StreamTestSupport.h"

namespace OvoTest {

// The process's pool with the child-process reaper started on it. The reaper
// holds one worker for the life of the process, so the pool is never shut
// down: each test case runs in a process of its own.
class ReaperPool {
public:
   static ReaperPool& Get()
   {
      static ReaperPool* pool = new ReaperPool;
      return *pool;
   }

   Lattix::System::ThreadPoolFair* Pool() const { return pool_->Get(); }

   // Runs the function as a work item and waits for it; its exception reaches the caller.
   void Run(const std::function<void()>& function) { pool_->Run(function); }

private:
   ReaperPool() : pool_(new StreamTest::Pool)
   {
      Run([]() { Lattix::System::StartChildReaper(); });
   }

   // Never destroyed: its destructor would wait for the reaper's worker.
   StreamTest::Pool* pool_;
};

// A command for program with arguments.
inline Lattix::Ref<Lattix::System::SysCommandPosix> MakeCommand(const std::string& program,
                                                               const std::vector<std::string>& arguments = {})
{
   Lattix::Ref<Lattix::System::SysCommandPosix> command(new Lattix::System::SysCommandPosix);
   command->SetCommand(program);
   command->SetArguments(arguments);
   return command;
}

} // namespace OvoTest
