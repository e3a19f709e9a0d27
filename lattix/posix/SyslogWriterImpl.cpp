/*
 * Collects bytes until a newline and passes each finished line to one send function shared by the
 * whole process, which is syslog unless another was installed first. Both write methods go through
 * Split, which appends to the pending line and calls SendPending at a newline; Flush, Close and
 * destruction send an unfinished rest as well. OpenSyslog stands apart from the writers and sets
 * identity and facility once. A writer has no lock of its own, so calls on one writer must not
 * overlap.
 */
#include "lattix/posix/SyslogWriterImpl.h"

#include <string.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

namespace Lattix {

namespace {

std::atomic<SyslogSendFunction> sendFunction{nullptr};
std::atomic<bool> syslogOpened{false};

struct FacilityName {
   const char* name;
   int facility;
};

const FacilityName FACILITIES[] = {
   {"authpriv", LOG_AUTHPRIV}, {"kernel", LOG_KERN},   {"local0", LOG_LOCAL0},
   {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
   {"local4", LOG_LOCAL4},     {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
   {"mail", LOG_MAIL},         {"user", LOG_USER},
};

// Never freed: the C library keeps the pointer given to openlog.
std::string& SyslogIdentity()
{
   static std::string* identity = new std::string;
   return *identity;
}

// Levels outside 2 to 7 take the default: level 3 gives LOG_ERR, while level 9 gives whatever the
// writer's default is at that moment.
int32_t PriorityOfLevel(int32_t level, int32_t defaultPriority)
{
   switch (level) {
   case 2:
      return LOG_CRIT;
   case 3:
      return LOG_ERR;
   case 4:
      return LOG_WARNING;
   case 5:
      return LOG_INFO;
   case 6:
   case 7:
      return LOG_DEBUG;
   default:
      return defaultPriority;
   }
}

} // namespace

void SetSyslogSendFunction(SyslogSendFunction function)
{
   sendFunction.store(function);
}

SyslogWriterImpl::SyslogWriterImpl()
{
   // The exchange succeeds only while the pointer is still null, so a function installed earlier
   // through SetSyslogSendFunction stays in place.
   SyslogSendFunction none = nullptr;
   sendFunction.compare_exchange_strong(none, &syslog);
}

SyslogWriterImpl::~SyslogWriterImpl()
{
   // During destruction this virtual call reaches this class's own SendPending, not an override in
   // a subclass.
   SendPending(defaultPriority_);
}

void SyslogWriterImpl::Write(const void* data, int32_t length)
{
   Split(defaultPriority_, data, length);
}

void SyslogWriterImpl::Close()
{
   SendPending(defaultPriority_);
}

void SyslogWriterImpl::Flush()
{
   SendPending(defaultPriority_);
}

void SyslogWriterImpl::WriteWithLevel(int32_t level, const void* data, int32_t length)
{
   Split(PriorityOfLevel(level, defaultPriority_), data, length);
}

void SyslogWriterImpl::SendPending(int32_t priority)
{
   if (pendingLine_.empty()) {
      return;
   }
   // Through "%s", so that per-cent signs in the text are not interpreted.
   sendFunction.load()(priority, "%s", pendingLine_.c_str());
   pendingLine_.clear();
}

// A line goes out with the priority of the call that brings its newline: "ab" at level 3 followed
// by "c\n" at level 5 sends "abc" as LOG_INFO. The input "a\n\nb" sends "a", sends nothing for the
// empty line and keeps "b" pending.
void SyslogWriterImpl::Split(int32_t priority, const void* data, int32_t length)
{
   if (data == nullptr) {
      return;
   }
   const char* bytes = static_cast<const char*>(data);
   for (int32_t i = 0; i < length; i++) {
      if (bytes[i] == '\n') {
         SendPending(priority);
      } else if (bytes[i] == '\0') {
         // A NUL would cut the message short in the C library.
         pendingLine_ += '\x03';
      } else {
         pendingLine_ += bytes[i];
      }
   }
}

namespace Service {

bool OpenSyslog(const std::string& identity, const std::string& facilityName)
{
   // The one attempt is used up before the name is looked up, so after an unknown facility a later
   // call with a known one returns false too.
   if (syslogOpened.exchange(true)) {
      return false;
   }
   std::string& kept = SyslogIdentity();
   // Only one caller gets past the exchange, so the string, and with it the pointer openlog keeps,
   // does not change again.
   kept = identity;
   for (const FacilityName& entry : FACILITIES) {
      if (facilityName == entry.name) {
         openlog(kept.empty() ? nullptr : kept.c_str(), LOG_PID, entry.facility);
         return true;
      }
   }
   return false;
}

Ref<SyslogWriter> CreateSyslogWriter()
{
   return Ref<SyslogWriter>(new SyslogWriterImpl);
}

} // namespace Service
} // namespace Lattix
