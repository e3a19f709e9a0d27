#pragma once

// Writes the message to syslog with priority LOG_ALERT.
void OvoSyslogAlert(const char* message);
