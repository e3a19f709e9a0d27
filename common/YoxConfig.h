#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Typed reads of the application's configuration by dotted key ("ovo.tcpPort"
// is the element tcpPort inside ovo; a bracketed part such as "b[c.d]" keeps its
// dots). Nothing is cached: every call reads the configuration again. The
// configuration lock and the application must exist.
namespace YoxConfig {

// (Re)creates the process-wide configuration lock; early initialisation and the
// logging set-up call it on the main thread before other threads read settings.
void CreateLock();

// A signed decimal number (leading blanks and a sign allowed, nothing after the
// digits; out of range saturates). Absent or empty: the default; malformed: the
// default and a warning.
int64_t GetLong(int64_t defaultValue, const std::string& key);
// "true" or "false", ASCII case ignored; otherwise as GetLong.
bool GetBool(bool defaultValue, const std::string& key);
// Absent: the default; present and empty: the empty string.
std::string GetString(const std::string& key, const std::string& defaultValue);
std::string GetString(const std::string& key, const char* defaultValue);
std::string GetString(const std::string& key);
// Stores the text and saves the configuration file.
void SetString(const std::string& key, const std::string& value);

// Runs the change with the configuration lock held for writing, so that no
// reader sees a half-changed tree; nothing is saved. The change must not read
// through this namespace.
void Change(const std::function<void()>& change);

// The configuration path of a dotted key.
std::string KeyToPath(const std::string& key);

} // namespace YoxConfig
