#pragma once

// Path utilities. Results are new heap strings (release with free).

bool Util_IsAbsolutePath(const char* path);

// The canonical absolute path, or null.
char* Util_GetCanonicalPath(const char* path);

// The path with a new base name and/or a new extension (in place of the old one); null (and a
// warning) when the path is null or neither is given.
char* Util_DerivePath(const char* path, const char* name, const char* extension);

// Expands a leading "~" or "~user" and "$NAME" environment references (with the fallbacks
// $PID and $USER); null when the name has too many parts or memory runs out.
char* Util_ExpandString(const char* fileName);
