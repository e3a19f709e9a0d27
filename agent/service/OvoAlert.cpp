#include "agent/service/OvoAlert.h"

#include <syslog.h>

void OvoSyslogAlert(const char* message)
{
   syslog(LOG_ALERT, "%s", message);
}
