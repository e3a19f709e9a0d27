#pragma once

#include "lib/dict/Dictionary.h"

// The preference store: six dictionaries searched in order of precedence, read once per
// process from the library directory's "settings", (none), "~/.quandrel/preferences",
// "~/.quandrel/config", the system configuration "/etc/quandrel/config" (read first; its
// "libdir", default "/usr/lib/quandrel", places the first and last) and the library
// directory's "config".

constexpr int PREFERENCE_DICTIONARY_COUNT = 6;

// Before the store is created: where the system configuration is read from (the default is
// "/etc/quandrel/config"; null restores it). Tests point it at a temporary file.
void Preference_SetSystemConfigPath(const char* path);

// Creates the store once; later calls have no effect.
void Preference_Init();

// The value of the first dictionary that defines the name (see Dictionary_Get); a name no file
// defines is recorded with its default in the user preferences. Before the store exists: the
// default itself.
const void* PreferenceGet(const void* defaultValue, int32_t type, const char* name);
// A new heap copy of the string value (release with free); a null value stays null.
char* Preference_GetString(const char* defaultValue, const char* name);
