#pragma once

#include <string>

// The agent's installation and configuration directories.

// Keeps the directory with a "/" at its end (an empty one stays empty).
void SetInstallRoot(const std::string& directory);
// The install root directly followed by name.
std::string GetInstallPath(const std::string& name);
// The configuration base ("/etc/quandrel/" until set) directly followed by name.
std::string GetConfigPath(const std::string& name);
// "/opt/quandrel/ovo/ovo/" until set.
std::string GetDefaultInstallRoot();

// Moves the two fixed directories (tests run in temporary ones); a "/" is added
// at the end as for the install root.
void SetConfigRoot(const std::string& directory);
void SetDefaultInstallRoot(const std::string& directory);
