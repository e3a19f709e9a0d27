#pragma once

#include <sys/types.h>

// The effective-user switch around privileged operations. The raw system calls change the ids
// of the calling thread only, not of the whole process.

int Id_SetGid(gid_t gid);
// -1 keeps an id.
int Id_SetResUid(uid_t real, uid_t effective, uid_t saved);
// The previous effective uid, or -1 when already root.
uid_t Id_RaiseToRoot();
void Id_DropFromRoot(uid_t savedUid);
// True when the process runs with privilege-changing ids.
bool Id_IsSetId();
