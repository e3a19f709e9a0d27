#include "agent/service/OvoDumpWriter.h"

#include <cstring>
#include <string>

OvoDumpWriter::OvoDumpWriter(const Lattix::Ref<Lattix::Service::Logger>& logger) : logger_(logger) {}

OvoDumpWriter::~OvoDumpWriter() = default;

void OvoDumpWriter::Write(const void* data, int32_t length)
{
   if (length <= 0) {
      return;
   }
   if (static_cast<int64_t>(held_) + length > kMaxHeld) {
      Flush();
      // The part kept behind the last line end must not overflow either.
      if (static_cast<int64_t>(held_) + length > kMaxHeld) {
         EmitHeld();
      }
   }
   if (length > kMaxHeld) {
      Emit(static_cast<const char*>(data), length);
      return;
   }
   std::memcpy(buffer_ + held_, data, static_cast<size_t>(length));
   held_ += length;
   buffer_[held_] = '\0';
}

void OvoDumpWriter::Close()
{
   if (held_ > 0) {
      Flush();
   }
}

void OvoDumpWriter::Flush()
{
   int32_t lastNewline = held_ - 1;
   while (lastNewline > 0 && buffer_[lastNewline] != '\n') {
      --lastNewline;
   }
   if (lastNewline <= 0) {
      EmitHeld();
      return;
   }
   Emit(buffer_, lastNewline);
   held_ -= lastNewline;
   std::memmove(buffer_, buffer_ + lastNewline, static_cast<size_t>(held_));
   buffer_[held_] = '\0';
}

void OvoDumpWriter::EmitHeld()
{
   if (held_ > 0) {
      Emit(buffer_, held_);
   }
   held_ = 0;
   buffer_[0] = '\0';
}

void OvoDumpWriter::Emit(const char* text, int32_t length)
{
   Lattix::Service::Logger* logger = logger_.Get();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_INFO, "%1",
                                   std::string(text, static_cast<size_t>(length)));
   }
}
