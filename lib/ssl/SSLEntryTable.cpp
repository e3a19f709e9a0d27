#include <dlfcn.h>

#include "lib/misc/Assert.h"
#include "lib/ssl/SSLBindingInt.h"

#define SSL_DEFINE_SLOT_SYMBOL(library, name, symbol) void* SSLSlot_##name = nullptr;
#define SSL_DEFINE_SLOT(library, name) void* SSLSlot_##name = nullptr;
SSL_ENTRY_POINTS(SSL_DEFINE_SLOT_SYMBOL, SSL_DEFINE_SLOT, SSL_DEFINE_SLOT)

namespace {

enum class Library { Crypto, Ssl };
enum class Kind { Symbol, Shim, Empty };

struct EntryPoint {
   Library library;
   Kind kind;
   const char* name;
   const char* symbol;
   void** slot;
};

constexpr Library kLibraryCRYPTO = Library::Crypto;
constexpr Library kLibrarySSL = Library::Ssl;

#define SSL_TABLE_SYMBOL(library, name, symbol) \
   {kLibrary##library, Kind::Symbol, #name, #symbol, &SSLSlot_##name},
#define SSL_TABLE_SHIM(library, name) \
   {kLibrary##library, Kind::Shim, #name, nullptr, &SSLSlot_##name},
#define SSL_TABLE_EMPTY(library, name) \
   {kLibrary##library, Kind::Empty, #name, nullptr, &SSLSlot_##name},

const EntryPoint kEntryPoints[] = {
   SSL_ENTRY_POINTS(SSL_TABLE_SYMBOL, SSL_TABLE_SHIM, SSL_TABLE_EMPTY)
};

} // namespace

void SSLResolveEntryPoints(void* cryptoHandle, void* sslHandle)
{
   for (const EntryPoint& entry : kEntryPoints) {
      switch (entry.kind) {
      case Kind::Symbol: {
         void* handle = entry.library == Library::Crypto ? cryptoHandle : sslHandle;
         dlerror();
         void* address = dlsym(handle, entry.symbol);
         if (address == nullptr) {
            const char* error = dlerror();
            Panic("DLSYM: Failed to resolve %s: %s\n", entry.symbol,
                  error != nullptr ? error : "(null)");
         }
         *entry.slot = address;
         break;
      }
      case Kind::Shim:
         *entry.slot = SSLShimFor(entry.name);
         VERIFY(*entry.slot != nullptr);
         break;
      case Kind::Empty:
         break;
      }
   }
}
