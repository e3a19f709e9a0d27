#include "lib/misc/MsgList.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/MsgFmtCapture.h"
#include "lib/misc/Panic.h"
#include "lib/user/Util.h"

namespace {

const char* const kPrefixes[] = {"msg.", "nerl.", "yoxa.", "yoxd.", "kelpd."};

bool HasKnownPrefix(const char* id)
{
   for (const char* prefix : kPrefixes) {
      if (strncasecmp(id, prefix, strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

bool EndsInNewline(const char* text)
{
   size_t length = strlen(text);
   return length > 0 && text[length - 1] == '\n';
}

} // namespace

bool Msg_HasMessageId(const char* string)
{
   return string != nullptr && strncmp(string, MSG_MAGIC, MSG_MAGIC_LEN) == 0 &&
          string[MSG_MAGIC_LEN] == '(' && strchr(string + MSG_MAGIC_LEN + 1, ')') != nullptr;
}

MsgList* MsgId2MsgList(const char* idFormat)
{
   ASSERT(Msg_HasMessageId(idFormat));
   const char* idStart = idFormat + MSG_MAGIC_LEN + 1;
   const char* idEnd = strchr(idStart, ')');
   MsgList* node =
      static_cast<MsgList*>(Util_MustCalloc(1, sizeof *node, -1, __FILE__, __LINE__));
   node->id = Util_MustStrndup(idStart, static_cast<size_t>(idEnd - idStart), -1, __FILE__,
                               __LINE__);
   node->format = Util_MustStrdup(idEnd + 1, -1, __FILE__, __LINE__);
   if (!HasKnownPrefix(node->id)) {
      Panic("%s error: Invalid msg prefix in <%s>\n", "MsgId2MsgList", idStart);
   }
   return node;
}

MsgList* MsgList_VCreate(const char* idFormat, va_list args)
{
   MsgList* list = nullptr;
   MsgList_VAppend(&list, idFormat, args);
   return list;
}

void MsgList_VAppend(MsgList** link, const char* idFormat, va_list args)
{
   ASSERT(idFormat != nullptr);
   MsgList* node;
   if (Msg_HasMessageId(idFormat)) {
      node = MsgId2MsgList(idFormat);
      char* error = nullptr;
      va_list copy;
      va_copy(copy, args);
      bool captured = MsgFmt_GetArgs(node->format, copy, &node->args, &node->numArgs, &error);
      va_end(copy);
      if (!captured) {
         // Message formats are program text: a format that cannot be captured is a bug.
         Panic("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, node->format);
      }
   } else {
      // A bare error text quoted as a message of its own.
      ASSERT(Err_TextToErrno(idFormat) != -1);
      MsgList_Append(link, MSG_MAGIC "(msg.literal)%s", idFormat);
      return;
   }
   if (link == nullptr) {
      MsgList_Free(node);
      return;
   }
   node->next = *link;
   *link = node;
}

void MsgList_Append(MsgList** link, const char* idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   MsgList_VAppend(link, idFormat, args);
   va_end(args);
}

void MsgList_Free(MsgList* list)
{
   while (list != nullptr) {
      MsgList* next = list->next;
      MsgFmt_FreeArgs(list->args, list->numArgs);
      free(list->id);
      free(list->format);
      free(list);
      list = next;
   }
}

char* MsgList_ToString(const MsgList* list)
{
   if (list == nullptr) {
      return nullptr;
   }
   std::string text;
   for (const MsgList* node = list; node != nullptr; node = node->next) {
      char* formatted = MsgFmt_Asprintf(nullptr, node->format, node->args, node->numArgs);
      text += formatted != nullptr ? formatted : "(null)";
      if (formatted == nullptr || !EndsInNewline(formatted)) {
         text += '\n';
      }
      free(formatted);
   }
   return Util_MustStrdup(text.c_str(), -1, __FILE__, __LINE__);
}

void MsgList_Log(const MsgList* list)
{
   for (const MsgList* node = list; node != nullptr; node = node->next) {
      char* formatted = MsgFmt_Asprintf(nullptr, node->format, node->args, node->numArgs);
      const char* text = formatted != nullptr ? formatted : "(null)";
      LogFacility_Log("[%s] %s%s", node->id, text, EndsInNewline(text) ? "" : "\n");
      free(formatted);
   }
}
