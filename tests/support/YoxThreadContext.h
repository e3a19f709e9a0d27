#pragma once

#include "common/YoxTls.h"

namespace OvoTest {

// Gives a thread of the test's own (not a pool thread) the library's thread
// record for a scope, as the pool's thread hooks do for theirs.
class YoxThreadContext {
public:
   YoxThreadContext() { YoxTls::OnThreadStart(); }
   ~YoxThreadContext() { YoxTls::OnThreadExit(); }
   YoxThreadContext(const YoxThreadContext&) = delete;
   YoxThreadContext& operator=(const YoxThreadContext&) = delete;
};

} // namespace OvoTest
