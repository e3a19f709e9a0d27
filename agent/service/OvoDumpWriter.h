#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

// Gathers a state dump's many small writes into few info records of the
// dump log, cut at line ends where it can. Used by one dump at a time.
class OvoDumpWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   static constexpr int32_t kBufferSize = 10240;
   // One byte of the buffer is kept for the end of the text.
   static constexpr int32_t kMaxHeld = kBufferSize - 2;

   explicit OvoDumpWriter(const Lattix::Ref<Lattix::Service::Logger>& logger);

   void Write(const void* data, int32_t length) override;
   // Emits what is held up to its last line end.
   void Close() override;
   // Logs the held text before its last line end (the whole text when it has
   // no line end past its first byte) and keeps the rest.
   void Flush() override;

protected:
   ~OvoDumpWriter() override;

private:
   void Emit(const char* text, int32_t length);
   void EmitHeld();

   char buffer_[kBufferSize];
   int32_t held_ = 0;
   Lattix::Ref<Lattix::Service::Logger> logger_;
};
