#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/Writer.h"

namespace OvoTest {

// Standard error, so that a death test sees the panic record.
class StandardErrorWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   void Write(const void* data, int32_t length) override
   {
      if (::write(2, data, static_cast<size_t>(length)) < 0) {
         return;
      }
   }
   void Close() override {}
};

// Call first in a death test's statement: the panic record then reaches
// standard error, where the expected assertion text can be matched.
inline void LogPanicsToStandardError()
{
   Lattix::SetStaticInitCompleted();
   Lattix::Service::GetDefaultLogger()->GetOutput()->AddWriter(
      "stderr", Lattix::Service::CreateFileLogWriter(new StandardErrorWriter(), Lattix::Service::LOG_TRIVIA));
}

} // namespace OvoTest
