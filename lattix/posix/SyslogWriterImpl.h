/*
 * Declares the line-buffering writer behind CreateSyslogWriter, whose state is just the unfinished
 * line and a default priority.
 */
#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/posix/SyslogWriter.h"

namespace Lattix {

class SyslogWriterImpl : public ObjectImpl, public SyslogWriter {
public:
   SyslogWriterImpl();

   void Write(const void* data, int32_t length) override;
   void Close() override;
   void Flush() override;
   void WriteWithLevel(int32_t level, const void* data, int32_t length) override;
   // Sends the pending line, when there is one, as one message.
   virtual void SendPending(int32_t priority);
   int32_t GetDefaultPriority() override { return defaultPriority_; }
   void SetDefaultPriority(int32_t priority) override { defaultPriority_ = priority; }

protected:
   ~SyslogWriterImpl() override;

private:
   void Split(int32_t priority, const void* data, int32_t length);

   // Text received since the last newline or flush, without the newline itself; it carries over
   // from one write to the next.
   std::string pendingLine_;
   // Used by Write, Flush, Close and the destructor, and by WriteWithLevel for levels that have no
   // priority of their own.
   int32_t defaultPriority_ = 6;
};

} // namespace Lattix
