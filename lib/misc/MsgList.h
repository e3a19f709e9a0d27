#pragma once

#include <cstdarg>

#include "lib/misc/MsgFmt.h"

// User-visible messages: a message format is "@&!*@*@(" + identifier + ")" + default text, so
// that a dictionary can replace the text while the arguments, captured at once, stay the same.
// A list belongs to whoever holds it.

#define MSG_MAGIC "@&!*@*@"
constexpr int MSG_MAGIC_LEN = 7;

struct MsgList {
   MsgList* next;
   char* id;
   char* format;       // the default text
   MsgFmt_Arg* args;   // null when there are none
   int numArgs;
};

// Puts a new node in front of what the link holds and stores it there (on a link that holds
// null, as at the end of a list, this appends); without a link the node is built and released.
// A format without identifier must be one of the error texts of lib/err/Err.h.
void MsgList_VAppend(MsgList** link, const char* idFormat, va_list args);
void MsgList_Append(MsgList** link, const char* idFormat, ...);
MsgList* MsgList_VCreate(const char* idFormat, va_list args);
// A node with id and default text copied and no arguments. The identifier must begin with
// "msg.", "nerl.", "yoxa.", "yoxd." or "kelpd." (any case), or the process ends.
MsgList* MsgId2MsgList(const char* idFormat);
void MsgList_Free(MsgList* list);
// Every message formatted, each ending in "\n"; null for a null list. Release with free.
char* MsgList_ToString(const MsgList* list);
// One info line of the log facility per message.
void MsgList_Log(const MsgList* list);

// True when the string starts with a message identifier (null gives false).
bool Msg_HasMessageId(const char* string);
