#pragma once

#include <cstdarg>

#include "lib/misc/MsgList.h"

// The calling thread's pending messages, and the message handlers with their dictionary.

struct Dictionary;
struct MsgThreadState;

// The message handlers (terminal defaults until replaced; their shapes are in
// lib/user/MsgTerminal.h) and the dictionary that translates message texts (none by default).
// Guarded by the "msgLock".
struct MsgCallback {
   void* post;        // entry 0
   void* question;    // entry 1
   void* progress;    // entry 2
   void* hint;        // entry 3
   void* reserved4[11];
   Dictionary* dictionary;  // entry 15
   void* reserved16[9];
};

// Idempotent; every operation below initialises the module on first use.
void Msg_Init();
MsgCallback* Msg_GetCallback();

// The calling thread's state; null when it has none and creation is not asked for.
MsgThreadState* Msg_GetThreadState(bool create);

// Appends a new one-node list to the calling thread's pending list.
void Msg_Append(const char* idFormat, ...);
void Msg_VAppend(const char* idFormat, va_list args);
// Appends a one-node list (no successor) at the tail of the pending list.
void Msg_AppendMsgList(MsgList* node);
// Detaches the calling thread's pending list, logs it when asked, and releases it.
void Msg_Reset(bool log);
// The state's pending list, detached (the state is left empty); the caller releases it.
MsgList* Msg_DetachPending(MsgThreadState* state);
void Msg_ResetThreadState(MsgThreadState* state, bool log);
// "<label>:[ <heading>]", one line per message, then 40 dashes.
void Msg_LogList(const char* label, const char* heading, const MsgList* list);

constexpr int MSG_ID_BUFFER_SIZE = 128;

// The text to show for a message format: the dictionary's string named by the identifier, else
// the default text. The identifier is copied into idBuffer (MSG_ID_BUFFER_SIZE bytes, may be
// null).
const char* Msg_LookupText(const char* idFormat, Dictionary* dictionary, char* idBuffer);
// A heap copy of Msg_LookupText with the handlers' dictionary (release with free).
char* Msg_GetText(const char* idFormat);
