#pragma once

#include "common/YoxTls.h"

namespace OvoTest {

// Gives a thread of the test's own (not a pool thread) the library's thread
// record for a scope, as the pool's thread hooks do for theirs. A thread that
// has one already (the main thread once an earlier case of the process enlisted
// it in a pool) keeps it.
class YoxThreadContext {
public:
   YoxThreadContext() : owned_(YoxTls::Find() == nullptr)
   {
      if (owned_) {
         YoxTls::OnThreadStart();
      }
   }
   ~YoxThreadContext()
   {
      if (owned_) {
         YoxTls::OnThreadExit();
      }
   }
   YoxThreadContext(const YoxThreadContext&) = delete;
   YoxThreadContext& operator=(const YoxThreadContext&) = delete;

private:
   bool owned_;
};

} // namespace OvoTest
