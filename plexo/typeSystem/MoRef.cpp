/*
 * Interns managed object references in a process-wide table of separately locked stripes. A
 * request hashes the id and optional server GUID, locks the stripe that hash selects, and returns
 * the reference already stored for that key and managed type or adds one. A periodic reaper visits
 * a few stripes per run and drops what nobody outside the table holds. The registry functions keep
 * their objects on the same keys and under the same stripe locks. InitMoRefTable must run before
 * references are created, since it arms the reaper and sets the flag that creation asserts.
 */
#include "plexo/typeSystem/MoRef.h"

#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RankedMutex.h"
#include "plexo/misc/Validator.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

constexpr uint32_t STRIPE_COUNT = 127;
constexpr int64_t REAPER_INTERVAL_MICROS = 1000000;
// With three stripes per run and 127 in all, 43 runs pass over the whole table (43 * 3 = 129), so
// an unused reference can linger for about 43 intervals.
constexpr int32_t STRIPES_PER_REAP = 3;
const char* const NO_TYPE_NAME = "NO_TYPE";

// A key as the tables hash and compare it; it points either at the
// caller's strings (lookups) or at the entry's own key (stored).
struct KeyView {
   const std::string* id;
   const std::string* serverGuid;
   // Computed once per request, so the choice of stripe and the map's own hashing agree and the
   // strings are not hashed again.
   size_t hash;
};

struct KeyViewHash {
   size_t operator()(const KeyView& key) const { return key.hash; }
};

struct KeyViewEqual {
   bool operator()(const KeyView& a, const KeyView& b) const
   {
      // A missing GUID equals only another missing GUID, so a local key and a foreign key with the
      // same id stay separate entries.
      if ((a.serverGuid == nullptr) != (b.serverGuid == nullptr) || *a.id != *b.id) {
         return false;
      }
      return a.serverGuid == nullptr || *a.serverGuid == *b.serverGuid;
   }
};

// The XOR gives 0 when id and GUID are the same string; such collisions only cost time, because
// KeyViewEqual still compares the strings.
size_t HashKey(const std::string& id, const std::string* serverGuid)
{
   std::hash<std::string> hash;
   size_t value = hash(id);
   if (serverGuid != nullptr) {
      value ^= hash(*serverGuid);
   }
   return value;
}

using MoRefList = std::vector<Lattix::Ref<MoRef>>;

// Each MoRef made for the entry points at the key without owning it, so the key must outlive the
// primary and all the others.
struct Entry {
   std::unique_ptr<MoRefKey> key;
   Lattix::Ref<MoRef> primary;
   // Null until a second managed type is asked for; never empty while it exists.
   std::unique_ptr<MoRefList> others;
};

using StripeTable = std::unordered_map<KeyView, Entry, KeyViewHash, KeyViewEqual>;

struct Stripe {
   // Starts with at least one bucket, so the load division has a non-zero divisor. The limit of
   // 1.0 lies above the 0.75 at which GetOrCreate grows the table itself.
   Stripe() : mutex(0), table(1) { table.max_load_factor(1.0f); }

   Lattix::System::RankedMutex mutex;
   StripeTable table;
};

bool IsBelowLoad(const StripeTable& table, float load)
{
   return static_cast<float>(table.size()) / static_cast<float>(table.bucket_count()) < load;
}

} // namespace

// The process-wide interning table: 127 independently locked stripes.
class MoRefTable {
public:
   static MoRefTable& Get()
   {
      // Never destroyed: references held by other static objects may be
      // released after this unit's destructors would have run.
      static MoRefTable* const table = new MoRefTable();
      return *table;
   }

   // Search and insertion happen under one lock, so two threads asking for the same new key cannot
   // both add it.
   Lattix::Ref<MoRef> GetOrCreate(ManagedObjectType* type, const std::string& id, const std::string* serverGuid)
   {
      LATTIX_ASSERT(initialised.load(std::memory_order_acquire));
      size_t hash = HashKey(id, serverGuid);
      uint32_t stripeIndex = static_cast<uint32_t>(hash % STRIPE_COUNT);
      Stripe& stripe = stripes_[stripeIndex];
      Lattix::System::LockGuard guard(stripe.mutex);
      auto found = stripe.table.find(KeyView{&id, serverGuid, hash});
      if (found != stripe.table.end()) {
         return FindOrAddForType(found->second, type);
      }
      std::unique_ptr<MoRefKey> key(new MoRefKey(id, serverGuid, stripeIndex));
      // Made before the entry so that a refused string leaves no entry behind.
      Lattix::Ref<MoRef> primary(new MoRef(type, key.get()));
      // With 3 keys in 4 buckets the load is 0.75, which is not below the limit, so at least 8
      // buckets are requested before the fourth key goes in.
      if (!IsBelowLoad(stripe.table, 0.75f)) {
         stripe.table.rehash(stripe.table.bucket_count() * 2);
      }
      // The stored view must point at the key's own strings, not the caller's. The key is on the
      // heap, so these addresses stay valid when its pointer moves into the entry.
      KeyView view{&key->id_, key->serverGuid_.get(), hash};
      Entry& entry = stripe.table[view];
      entry.key = std::move(key);
      entry.primary = primary;
      return primary;
   }

   // The index is not checked; callers pass a hash modulo STRIPE_COUNT or the stripe number kept
   // in a key.
   Stripe& GetStripe(uint32_t index) { return stripes_[index]; }

   // Registry lookups by local id: the entry, or null; the stripe must be locked.
   Entry* FindLocal(Stripe& stripe, const std::string& id, size_t hash)
   {
      auto found = stripe.table.find(KeyView{&id, nullptr, hash});
      return found != stripe.table.end() ? &found->second : nullptr;
   }

   void Reap()
   {
      for (int32_t i = 0; i < STRIPES_PER_REAP; ++i) {
         // The shared counter makes each run continue where the last one stopped, and concurrent
         // runs take different turns.
         uint32_t index = nextReapStripe.fetch_add(1, std::memory_order_relaxed) % STRIPE_COUNT;
         Stripe& stripe = stripes_[index];
         Lattix::System::LockGuard guard(stripe.mutex);
         ReapStripe(stripe);
         if (stripe.table.bucket_count() != 0 && IsBelowLoad(stripe.table, 0.25f)) {
            RebuildTable(stripe);
         }
      }
   }

   // Locks one stripe at a time, so with other threads active the sum is not a snapshot of a
   // single moment.
   size_t CountKeys()
   {
      size_t count = 0;
      for (Stripe& stripe : stripes_) {
         Lattix::System::LockGuard guard(stripe.mutex);
         count += stripe.table.size();
      }
      return count;
   }

   std::atomic<bool> initialised{false};
   std::atomic<bool> useFakeServerGuid{false};
   std::atomic<uint32_t> nextReapStripe{0};

private:
   // Needs the stripe locked and a non-null primary, which holds between locks because ReapStripe
   // erases entries that have lost theirs.
   static Lattix::Ref<MoRef> FindOrAddForType(Entry& entry, ManagedObjectType* type)
   {
      if (entry.primary->GetManagedType() == type) {
         return entry.primary;
      }
      if (entry.others) {
         for (const Lattix::Ref<MoRef>& other : *entry.others) {
            if (other->GetManagedType() == type) {
               return other;
            }
         }
      }
      // Made before the list, so a throwing constructor cannot leave an empty list behind.
      Lattix::Ref<MoRef> added(new MoRef(type, entry.key.get()));
      if (!entry.others) {
         entry.others.reset(new MoRefList());
      }
      entry.others->push_back(added);
      return added;
   }

   // Drops every reference that only the table holds, and every entry left
   // without one.
   static void ReapStripe(Stripe& stripe)
   {
      LATTIX_ASSERT(stripe.mutex.IsLocked());
      for (auto it = stripe.table.begin(); it != stripe.table.end();) {
         Entry& entry = it->second;
         // A count of 1 is the table's own. It cannot rise meanwhile, because new holders get the
         // reference from the table under this same lock.
         if (entry.primary && entry.primary->GetRefCount() == 1) {
            entry.primary = nullptr;
         }
         if (entry.others) {
            KeepHeldOthers(entry);
         }
         // KeepHeldOthers has already promoted a held reference if there was one, so a null
         // primary means no MoRef still points at the key about to be freed.
         if (!entry.primary) {
            // A registration does not count as a holder of the reference: once nobody outside
            // keeps a reference to the key, the registered object is released too.
            if (entry.key->IsLocal()) {
               entry.key->registeredObject_ = nullptr;
               entry.key->registrationName_.clear();
            }
            it = stripe.table.erase(it);
         } else {
            ++it;
         }
      }
   }

   // Partitions the list in place, without keeping its order. Counts of 1, 2, 1 take two swaps to
   // bring the held reference to the front, leaving kept at 1; the tail is then cut off.
   static void KeepHeldOthers(Entry& entry)
   {
      MoRefList& others = *entry.others;
      size_t kept = 0;
      size_t end = others.size();
      while (kept < end) {
         if (others[kept]->GetRefCount() >= 2) {
            ++kept;
         } else {
            --end;
            std::swap(others[kept], others[end]);
         }
      }
      // Restores the rule that a live entry has a primary. The last kept reference is taken, so
      // shrinking the list by one removes its old slot.
      if (!entry.primary && kept > 0) {
         entry.primary = others[kept - 1];
         --kept;
      }
      others.resize(kept);
      if (others.empty()) {
         entry.others.reset();
      }
   }

   static void RebuildTable(Stripe& stripe)
   {
      StripeTable rebuilt(stripe.table.bucket_count());
      rebuilt.max_load_factor(stripe.table.max_load_factor());
      while (!stripe.table.empty()) {
         // Moves whole nodes, since an Entry owns its key and cannot be copied. The views stay
         // valid because the strings they point at do not move.
         rebuilt.insert(stripe.table.extract(stripe.table.begin()));
      }
      stripe.table.swap(rebuilt);
   }

   Stripe stripes_[STRIPE_COUNT];
};

namespace {

// Schedules the next run only after this one's work, so the timer's runs do not overlap.
void ReaperRun()
{
   MoRefTable::Get().Reap();
   GetAppAccess()->ScheduleOnce(REAPER_INTERVAL_MICROS, ReaperRun);
}

// The locked stripe of a local key given by its id.
struct LocalLookup {
   // The members depend on their declared order: the hash selects the stripe, and the stripe
   // supplies the mutex to lock. The lock lasts as long as this object.
   explicit LocalLookup(const std::string& id)
      : hash(HashKey(id, nullptr)),
        stripe(MoRefTable::Get().GetStripe(static_cast<uint32_t>(hash % STRIPE_COUNT))),
        guard(stripe.mutex)
   {
   }

   size_t hash;
   Stripe& stripe;
   Lattix::System::LockGuard guard;
};

} // namespace

MoRefKey::MoRefKey(const std::string& id, const std::string* serverGuid, uint32_t stripe)
   : id_(id), serverGuid_(serverGuid != nullptr ? new std::string(*serverGuid) : nullptr), stripe_(stripe)
{
}

MoRef::MoRef(ManagedObjectType* type, MoRefKey* key) : type_(type), key_(key)
{
   Validator::ValidateString(key->GetId(), this, 1);
   if (key->GetServerGuid() != nullptr) {
      Validator::ValidateString(*key->GetServerGuid(), this, 2);
   }
}

Lattix::Ref<MoRef> MoRef::Create(ManagedObjectType* type, const std::string& id)
{
   return MoRefTable::Get().GetOrCreate(type, id, nullptr);
}

Lattix::Ref<MoRef> MoRef::CreateForType(ManagedObjectType* type, const std::string& id)
{
   return Create(type, id);
}

Lattix::Ref<MoRef> MoRef::CreateWithServerGuid(ManagedObjectType* type, const std::string& id,
                                               const std::string& serverGuid)
{
   // An empty GUID must become a null one, or it would form a key of its own that registry
   // lookups, which pass null, could not find.
   if (serverGuid.empty()) {
      return Create(type, id);
   }
   return MoRefTable::Get().GetOrCreate(type, id, &serverGuid);
}

std::string MoRef::ToString() const
{
   std::string text = type_ != nullptr ? type_->GetName() : NO_TYPE_NAME;
   text += ':';
   text += key_->GetId();
   return text;
}

std::string MoRef::ToStringWithServerGuid() const
{
   const std::string* serverGuid = key_->GetServerGuid();
   if (serverGuid == nullptr) {
      return ToString();
   }
   std::string text = type_ != nullptr ? type_->GetName() : NO_TYPE_NAME;
   text += ':';
   text += *serverGuid;
   text += ':';
   text += key_->GetId();
   return text;
}

Type* MoRef::GetType() const
{
   return GetMoRefType();
}

Type* MoRef::GetStaticType()
{
   return GetMoRefType();
}

// A null or an object of another class gives false; the partial flag has no effect.
bool MoRef::Equals(const Any* other, bool) const
{
   const MoRef* reference = dynamic_cast<const MoRef*>(other);
   return reference != nullptr && MoRefEquals(this, reference);
}

// A reference is compared as a whole, so a difference is reported as one change at the path
// itself.
void MoRef::DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const
{
   if (!Equals(other, false)) {
      changes.modified.push_back(path);
   }
}

bool MoRefEquals(const MoRef* a, const MoRef* b)
{
   if (a == b) {
      return true;
   }
   if (a == nullptr || b == nullptr) {
      return false;
   }
   // The key test is a shortcut past the string comparison. A local and a foreign reference with
   // id "a" have different keys yet are equal here, so this is looser than the table's identity.
   return a->GetKey() == b->GetKey() || a->GetId() == b->GetId();
}

void InitMoRefTable(bool useFakeServerGuid)
{
   MoRefTable& table = MoRefTable::Get();
   LATTIX_ASSERT(IsAppInitialized());
   LATTIX_ASSERT(!table.initialised.load(std::memory_order_acquire));
   table.useFakeServerGuid.store(useFakeServerGuid, std::memory_order_relaxed);
   GetAppAccess()->ScheduleOnce(REAPER_INTERVAL_MICROS, ReaperRun);
   // Stored last with release order, so a thread that sees the flag set through an acquire load
   // also sees the switch stored above.
   table.initialised.store(true, std::memory_order_release);
}

void InitMoRefMap()
{
   bool useFakeServerGuid = false;
   Lattix::Ref<Lattix::Service::Config> config;
   GetAppAccess()->GetConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> root;
   if (config.Get() != nullptr) {
      config->GetRootView(root);
      root->Get("plexo/MoRef/useFakeServerGuid", useFakeServerGuid);
   }
   InitMoRefTable(useFakeServerGuid);
}

bool IsMoRefTableInitialised()
{
   return MoRefTable::Get().initialised.load(std::memory_order_acquire);
}

// Only the length and first character decide; "_0123456789abcd" has 1 + 14 = 15 characters and
// matches. Testing the length first keeps guid[0] in range.
bool IsFakeServerGuid(const std::string& guid)
{
   return guid.size() == FAKE_SERVER_GUID_LENGTH && guid[0] == '_';
}

bool UseFakeServerGuid()
{
   LATTIX_ASSERT(IsMoRefTableInitialised());
   return MoRefTable::Get().useFakeServerGuid.load(std::memory_order_relaxed);
}

// The object is stored on the key, so references of different managed types with the same local id
// share one registration. The caller must hold the reference throughout, which keeps the key from
// being reaped.
void MoRefRegistry::Register(const MoRef* reference, Lattix::Object* object, const std::string& name)
{
   MoRefKey* key = reference->key_;
   LATTIX_ASSERT(key->IsLocal());
   Lattix::System::LockGuard guard(MoRefTable::Get().GetStripe(key->GetStripe()).mutex);
   if (key->registeredObject_.Get() != nullptr) {
      throw Lattix::AlreadyExistsException("Already Exists");
   }
   key->registeredObject_ = object;
   key->registrationName_ = name;
}

bool MoRefRegistry::Unregister(const MoRef* reference)
{
   MoRefKey* key = reference->key_;
   LATTIX_ASSERT(key->IsLocal());
   Lattix::System::LockGuard guard(MoRefTable::Get().GetStripe(key->GetStripe()).mutex);
   if (key->registeredObject_.Get() == nullptr) {
      return false;
   }
   key->registeredObject_ = nullptr;
   key->registrationName_.clear();
   return true;
}

// Null covers both an id without an entry and an entry without a registered object.
Lattix::Ref<Lattix::Object> MoRefRegistry::Lookup(const std::string& id)
{
   MoRefTable& table = MoRefTable::Get();
   LATTIX_ASSERT(table.initialised.load(std::memory_order_acquire));
   LocalLookup lookup(id);
   Entry* entry = table.FindLocal(lookup.stripe, id, lookup.hash);
   if (entry == nullptr) {
      return Lattix::Ref<Lattix::Object>();
   }
   // The returned reference is made before the lock is released, so the object cannot vanish
   // between finding it and handing it out.
   return entry->key->registeredObject_;
}

// Stripes are locked one after another, so objects registered or removed during the walk may or
// may not be seen.
void MoRefRegistry::ForEachRegistered(Visitor& visitor)
{
   MoRefTable& table = MoRefTable::Get();
   for (uint32_t index = 0; index < STRIPE_COUNT; ++index) {
      Stripe& stripe = table.GetStripe(index);
      Lattix::System::LockGuard guard(stripe.mutex);
      for (auto& item : stripe.table) {
         MoRefKey* key = item.second.key.get();
         // Foreign keys are skipped; Register asserts that a key is local.
         if (key->IsLocal() && key->registeredObject_.Get() != nullptr) {
            visitor.Visit(key->registeredObject_.Get());
         }
      }
   }
}

namespace Detail {

void RunMoRefReaperOnce()
{
   MoRefTable::Get().Reap();
}

size_t GetMoRefKeyCount()
{
   return MoRefTable::Get().CountKeys();
}

} // namespace Detail

} // namespace Plexo
