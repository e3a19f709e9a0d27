/*
 * Keeps one process-wide store of layered dictionaries and answers lookups from the first that
 * defines the name. Preference_Init builds the store completely before publishing it through an
 * atomic pointer, so readers see either no store or a finished one. The system configuration has
 * to be loaded first because it decides where the library files are and whether user files are
 * read. Lookups run under the store's lock.
 */
#include "lib/config/Preference.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>

#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/UtilMisc.h"
#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr char kSystemConfigPath[] = "/etc/quandrel/config";
constexpr char kDefaultLibraryDirectory[] = "/usr/lib/quandrel";
constexpr char kUserConfig[] = "~/.quandrel/config";
constexpr char kUserPreferences[] = "~/.quandrel/preferences";

// The indexes are also the search order: PreferenceGet walks the array from 0, so renumbering
// changes which file wins.
constexpr int kSettings = 0;
constexpr int kUserPreferencesIndex = 2;
constexpr int kUserConfigIndex = 3;
constexpr int kSystemConfig = 4;
constexpr int kLibraryConfig = 5;

struct PreferenceStore {
   MXUserRecLock* lock;
   Dictionary* dictionaries[PREFERENCE_DICTIONARY_COUNT];
   char* paths[PREFERENCE_DICTIONARY_COUNT];
};

std::atomic<PreferenceStore*> gStore{nullptr};
std::atomic<char*> gSystemConfigPath{nullptr};

// A failed load is logged but not fatal; the dictionary stays in the search, and lookups fall back
// on other files or defaults.
void Load(PreferenceStore* store, int index)
{
   MsgList* messages = nullptr;
   if (!DictionaryLoad(store->dictionaries[index], store->paths[index], true,
                       STRING_ENCODING_DEFAULT, &messages)) {
      MsgList_Log(messages);
      LogFacility_Log("PREF Optional preferences file not found at %s. Using default values.\n",
                      store->paths[index]);
   }
   MsgList_Free(messages);
}

char* Expand(const char* path)
{
   char* expanded = Util_ExpandString(path);
   VERIFY(expanded != nullptr);
   return expanded;
}

PreferenceStore* CreateStore()
{
   // Zeroed memory matters: a path that is not set below stays null, which marks a dictionary
   // without a file.
   PreferenceStore* store = static_cast<PreferenceStore*>(
      Util_MustCalloc(1, sizeof(PreferenceStore), -1, __FILE__, __LINE__));
   store->lock = MXUser_CreateRecLock("preferenceLock", RANK_preferenceLock);
   for (Dictionary*& dictionary : store->dictionaries) {
      dictionary = Dictionary_Create();
   }
   const char* systemPath = gSystemConfigPath.load();
   store->paths[kSystemConfig] = Util_MustStrdup(systemPath != nullptr ? systemPath :
                                                 kSystemConfigPath, -1, __FILE__, __LINE__);
   Load(store, kSystemConfig);

   bool disable = false;
   // Dictionary_Get records a missing name with its default. After this lookup and the one for
   // "libdir", both names are therefore defined in the system dictionary, and a value in the
   // library's "config", searched later, no longer counts for them.
   bool wantUserFiles = !*static_cast<bool*>(Dictionary_Get(
      store->dictionaries[kSystemConfig], &disable, DICT_BOOL, "disableUserPreferences"));
   if (!wantUserFiles) {
      LogFacility_Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
   }
   const char* defaultDirectory = kDefaultLibraryDirectory;
   const char* libraryDirectory = *static_cast<char**>(Dictionary_Get(
      store->dictionaries[kSystemConfig], &defaultDirectory, DICT_STRING, "libdir"));
   store->paths[kSettings] = Str_SafeAsprintf(nullptr, "%s%s", libraryDirectory, "/settings");
   store->paths[kLibraryConfig] = Str_SafeAsprintf(nullptr, "%s%s", libraryDirectory, "/config");
   if (wantUserFiles) {
      // With a real user different from the effective one, files from the home directory could
      // steer a process running with other rights, so their paths stay null.
      if (getuid() == geteuid()) {
         store->paths[kUserConfigIndex] = Expand(kUserConfig);
         store->paths[kUserPreferencesIndex] = Expand(kUserPreferences);
      } else {
         LogFacility_Log("setuid: ignoring user's config and preferences\n");
      }
   }
   // Load order does not affect precedence here, since a file fills only its own dictionary.
   for (int index : {kSettings, kLibraryConfig, kUserConfigIndex, kUserPreferencesIndex}) {
      if (store->paths[index] != nullptr) {
         Load(store, index);
      }
   }
   return store;
}

void DestroyStore(PreferenceStore* store)
{
   for (int i = 0; i < PREFERENCE_DICTIONARY_COUNT; i++) {
      Dictionary_Free(store->dictionaries[i]);
      free(store->paths[i]);
   }
   MXUser_DestroyRecLock(store->lock);
   free(store);
}

} // namespace

void Preference_SetSystemConfigPath(const char* path)
{
   char* copy = path != nullptr ? Util_MustStrdup(path, -1, __FILE__, __LINE__) : nullptr;
   // The exchange hands the previous copy to this call alone, which frees it; on the first call
   // that is null and free does nothing.
   free(gSystemConfigPath.exchange(copy));
}

void Preference_Init()
{
   if (gStore.load() != nullptr) {
      return;
   }
   PreferenceStore* store = CreateStore();
   PreferenceStore* expected = nullptr;
   // Two threads may both get here with a complete store. One wins the exchange; the other
   // destroys its own, which nobody else has seen.
   if (!gStore.compare_exchange_strong(expected, store)) {
      DestroyStore(store);
   }
}

const void* PreferenceGet(const void* defaultValue, int32_t type, const char* name)
{
   PreferenceStore* store = gStore.load();
   if (store == nullptr) {
      LogFacility_Log("PREF early PreferenceGet(%s), using default\n", name);
      return defaultValue;
   }
   // Even a lookup can write, by adding a default or converting text in place, so reading needs
   // the lock too.
   MXUser_AcquireRecLock(store->lock);
   // Used when no dictionary defines the name, so that Dictionary_Get adds the default to the user
   // preferences.
   Dictionary* chosen = store->dictionaries[kUserPreferencesIndex];
   for (Dictionary* dictionary : store->dictionaries) {
      if (Dictionary_IsDefined(dictionary, name)) {
         chosen = dictionary;
         break;
      }
   }
   const void* value = Dictionary_Get(chosen, defaultValue, type, name);
   MXUser_ReleaseRecLock(store->lock);
   return value;
}

char* Preference_GetString(const char* defaultValue, const char* name)
{
   // Strings travel as a pointer to the char pointer. Before the store exists the result is
   // &defaultValue itself, so the same dereference serves both cases.
   const char* value = *static_cast<const char* const*>(
      PreferenceGet(&defaultValue, DICT_STRING, name));
   return value != nullptr ? Util_MustStrdup(value, -1, __FILE__, __LINE__) : nullptr;
}
