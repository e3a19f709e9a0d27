#pragma once

#include <cstdint>

// The entry points of the host configuration store's client libraries, as the
// agent calls them. Every call answers a status: 0 success, 7 no value.
// Record objects and stores are opaque handles, each released by its own call;
// a value read from an object lives as long as the object.
extern "C" {

typedef int32_t (*ConfigStoreCreateObjectFn)(const char* key, const char* group, const char* component,
                                             int32_t number, const char* json, void** object);
typedef int32_t (*ConfigStoreDestroyObjectFn)(void* object);
typedef int32_t (*ConfigStoreGetValueBoolFn)(void* object, const char* field, bool* value);
typedef int32_t (*ConfigStoreGetValueStrFn)(void* object, const char* field, const char** text);
typedef int32_t (*ConfigStoreSetValueStrFn)(void* object, const char* field, const char* text);
typedef int32_t (*ConfigStoreGetValueLongFn)(void* object, const char* field, int64_t* value);
typedef int32_t (*ConfigStoreSetValueLongFn)(void* object, const char* field, int64_t value);
typedef int32_t (*ConfigStoreGetValueBinaryFn)(void* object, const char* field, const void** data,
                                               uint32_t* length);
typedef int32_t (*ConfigStoreSetValueBinaryFn)(void* object, const char* field, const void* data,
                                               uint32_t length);
typedef int32_t (*ConfigStoreGetStoreFn)(void* options, void** store);
typedef int32_t (*ConfigStoreDestroyStoreFn)(void* store);
// Update and SetUserData.
typedef int32_t (*ConfigStoreWriteFn)(void* store, void* object, const char* source);
// Get and GetDefaultConfig.
typedef int32_t (*ConfigStoreReadFn)(void* store, const char* key, const char* group, const char* component,
                                     int32_t number, void** object);
typedef int32_t (*ConfigStoreSetBootStatusFn)(const char* key, const char* group, const char* component,
                                              int32_t number, int32_t flag);
typedef int32_t (*ConfigStoreCreateConfigFn)(void** config);

} // extern "C"

// The status a read answers when the record or field holds no value.
constexpr int32_t CONFIG_STORE_NO_VALUE = 7;
