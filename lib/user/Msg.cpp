#include "lib/user/Msg.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/dict/Dictionary.h"
#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/HashTable.h"
#include "lib/string/Str.h"
#include "lib/user/MsgTerminal.h"
#include "lib/user/ThreadIdentity.h"
#include "lib/user/Util.h"

struct MsgThreadState {
   MsgList* head;
   MsgList** tail;  // where the next node goes
};

namespace {

std::atomic<MXUserRecLock*> msgLockStorage{nullptr};
std::atomic<MsgCallback*> callbacks{nullptr};
std::atomic<HashTable*> threadStates{nullptr};

void FreeThreadState(void* value)
{
   MsgThreadState* state = static_cast<MsgThreadState*>(value);
   Msg_ResetThreadState(state, false);
   free(state);
}

MXUserRecLock* MsgLock()
{
   return MXUser_RecLockOnce(&msgLockStorage, "msgLock", RANK_msgLock);
}

const void* ThreadKey()
{
   return reinterpret_cast<const void*>(static_cast<uintptr_t>(Thread_Self()));
}

// A thread identifier can be reused by a later thread: pending messages of a thread that ends
// are released then, so that its successor does not inherit them.
struct PendingListGuard {
   MsgThreadState* state = nullptr;
   ~PendingListGuard()
   {
      if (state != nullptr) {
         Msg_ResetThreadState(state, false);
      }
   }
};

thread_local PendingListGuard pendingListGuard;

} // namespace

void Msg_Init()
{
   if (callbacks.load(std::memory_order_acquire) != nullptr) {
      return;
   }
   MXUserRecLock* lock = MsgLock();
   MXUser_AcquireRecLock(lock);
   if (callbacks.load(std::memory_order_acquire) == nullptr) {
      HashTable* states = HashTable_Alloc(128, HASH_INT_KEY | HASH_FLAG_ATOMIC, FreeThreadState);
      VERIFY(states != nullptr);
      threadStates.store(states, std::memory_order_release);
      MsgCallback* table =
         static_cast<MsgCallback*>(Util_MustCalloc(1, sizeof(MsgCallback), -1, __FILE__, __LINE__));
      table->post = reinterpret_cast<void*>(MsgTerminal_Post);
      table->question = reinterpret_cast<void*>(MsgTerminal_Question);
      table->progress = reinterpret_cast<void*>(MsgTerminal_Progress);
      table->hint = reinterpret_cast<void*>(MsgTerminal_Hint);
      callbacks.store(table, std::memory_order_release);
   }
   MXUser_ReleaseRecLock(lock);
}

MsgCallback* Msg_GetCallback()
{
   Msg_Init();
   return callbacks.load(std::memory_order_acquire);
}

MsgThreadState* Msg_GetThreadState(bool create)
{
   Msg_Init();
   HashTable* states = threadStates.load(std::memory_order_acquire);
   void* found = nullptr;
   if (HashTable_Find(states, ThreadKey(), &found)) {
      return static_cast<MsgThreadState*>(found);
   }
   if (!create) {
      return nullptr;
   }
   MsgThreadState* state = static_cast<MsgThreadState*>(
      Util_MustCalloc(1, sizeof(MsgThreadState), -1, __FILE__, __LINE__));
   state->tail = &state->head;
   // Only this thread inserts under its own key.
   VERIFY(HashTable_FindOrAdd(states, ThreadKey(), state) == state);
   pendingListGuard.state = state;
   return state;
}

void Msg_AppendMsgList(MsgList* node)
{
   ASSERT(node != nullptr && node->next == nullptr);
   MsgThreadState* state = Msg_GetThreadState(true);
   *state->tail = node;
   state->tail = &node->next;
}

void Msg_VAppend(const char* idFormat, va_list args)
{
   Msg_AppendMsgList(MsgList_VCreate(idFormat, args));
}

void Msg_Append(const char* idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   Msg_VAppend(idFormat, args);
   va_end(args);
}

MsgList* Msg_DetachPending(MsgThreadState* state)
{
   ASSERT(state != nullptr);
   MsgList* list = state->head;
   state->head = nullptr;
   state->tail = &state->head;
   return list;
}

void Msg_ResetThreadState(MsgThreadState* state, bool log)
{
   MsgList* list = Msg_DetachPending(state);
   if (log) {
      Msg_LogList("Msg_Reset", "", list);
   }
   MsgList_Free(list);
}

void Msg_Reset(bool log)
{
   MsgThreadState* state = Msg_GetThreadState(false);
   if (state != nullptr) {
      Msg_ResetThreadState(state, log);
   }
}

void Msg_LogList(const char* label, const char* heading, const MsgList* list)
{
   ASSERT(label != nullptr && heading != nullptr);
   LogFacility_Log("%s:%s%s\n", label, heading[0] != '\0' ? " " : "", heading);
   MsgList_Log(list);
   LogFacility_Log("----------------------------------------\n");
}

const char* Msg_LookupText(const char* idFormat, Dictionary* dictionary, char* idBuffer)
{
   ASSERT(Msg_HasMessageId(idFormat));
   const char* idStart = idFormat + MSG_MAGIC_LEN + 1;
   const char* idEnd = strchr(idStart, ')');
   const char* defaultText = idEnd + 1;
   if (dictionary == nullptr && idBuffer == nullptr) {
      return defaultText;
   }
   char localBuffer[MSG_ID_BUFFER_SIZE];
   char* id = idBuffer != nullptr ? idBuffer : localBuffer;
   size_t idLength = static_cast<size_t>(idEnd - idStart);
   VERIFY(idLength < MSG_ID_BUFFER_SIZE);
   memcpy(id, idStart, idLength);
   id[idLength] = '\0';
   if (dictionary == nullptr) {
      return defaultText;
   }
   static const char* const kNoTranslation = nullptr;
   char** translated =
      static_cast<char**>(Dictionary_Get(dictionary, &kNoTranslation, DICT_STRING, id));
   return translated != nullptr && *translated != nullptr ? *translated : defaultText;
}

char* Msg_GetText(const char* idFormat)
{
   MsgCallback* table = Msg_GetCallback();
   MXUserRecLock* lock = MsgLock();
   MXUser_AcquireRecLock(lock);
   char idBuffer[MSG_ID_BUFFER_SIZE];
   char* text = Util_MustStrdup(Msg_LookupText(idFormat, table->dictionary, idBuffer), -1,
                                __FILE__, __LINE__);
   MXUser_ReleaseRecLock(lock);
   return text;
}
