/*
 * Feeds sequences of object updates to a property cache and checks the outcome in three places:
 * the change sets, which the cache rewrites in place, the values it answers afterwards, and the
 * records it logs. A table describes the updates as plain specs, which become real update objects
 * just before each step, are applied to the case's cache and are read back as text. Steps build on
 * the state that earlier ones left, so their order matters. Separate tests cover the copies handed
 * to callers and the calls to listeners.
 */
#include "plexo/propertyCollector/PropertyCache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathChange.h"
#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Change = Plexo::Core::PropertyCollector::Change;
using InvalidProperty = Plexo::Core::InvalidProperty;
using Lattix::Ref;
using ObjectUpdate = Plexo::Core::PropertyCollector::ObjectUpdate;
using Plexo::Any;
using PathTestSupport::Describe;
using PathTestSupport::MakeConfig;
using PathTestSupport::MakeDisk;

using Op = Change::Op;
using Kind = ObjectUpdate::Kind;
using ValueMaker = std::function<Ref<Any>()>;

class PropertyCacheTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The schema has to be registered before a test builds machine references or configurations.
      PathTestSupport::EnsureTypes();
      // Many of the expected records are at the trivia level, so the logger has to let that level
      // through before the first update is applied.
      Plexo::GetPropertyCacheLogger()->level = Lattix::Service::LOG_TRIVIA;
   }
};

// "op name value" for each change, "op name" for one without a value.
std::vector<std::string> DescribeChanges(ObjectUpdate* update)
{
   // Reads the set as it stands, so after ApplyUpdates it shows the rewritten one: a change that
   // was taken out is missing, and an emptied set gives an empty list.
   std::vector<std::string> texts;
   Plexo::DataArray<Change>* changes = update->GetChangeSet();
   for (int32_t i = 0; i < changes->GetLength(); ++i) {
      Change* change = changes->GetAt(i);
      std::string text = Plexo::GetChangeOpName(change->GetOp()) + std::string(" ") + change->GetName();
      // A removal carries no value and reads, for example, remove config.disks["d3"], without the
      // word null that Describe would add.
      if (change->GetVal() != nullptr) {
         text += " " + Describe(change->GetVal());
      }
      texts.push_back(text);
   }
   return texts;
}

// The value is a function, not an object, so each build gets a fresh one. ASSIGN_CONFIG serves
// many steps, and if they shared one configuration, a change made to it in one step would show in
// the next. A null function stands for a change without a value.
struct ChangeSpec {
   std::string name;
   Op op;
   ValueMaker value;
};

// The order of the changes is kept and matters: a partial change placed ahead of the whole value
// it belongs to is deferred and tried again, while the same change behind it applies directly.
struct UpdateSpec {
   Kind kind;
   std::string id;
   std::vector<ChangeSpec> changes;
};

// All updates of a step go to the cache in a single ApplyUpdates call. The expected list needs one
// entry per update, so an update whose set ends up empty still needs an empty entry. Only a step
// that names an invalid property has no entries, because its change sets are not compared.
struct Step {
   std::vector<UpdateSpec> updates;
   // The rewritten change set of each update.
   std::vector<std::vector<std::string>> expected;
   // When set, ApplyUpdates throws the InvalidProperty fault of this name.
   std::string invalidProperty = "";
};

// What the cache holds afterwards: the value at a path of a property that
// GetProperty answers ("null" when it answers none, "absent" when the path
// finds nothing in it).
struct Probe {
   std::string id;
   // Begins with the property's name; the rest is looked up inside the cached value.
   // config.disks.length takes the cached config and asks for the length of its disks.
   std::string path;
   std::string expected;
};

// The flag is the mode the cache is created in; a case that starts with false can still turn
// coarse at its first partial change. The log records listed are a minimum: an empty list checks
// nothing and does not claim that the log stayed empty.
struct Case {
   const char* name;
   bool coarse;
   std::vector<Step> steps;
   std::vector<Probe> probes;
   // Level and text of records the steps log.
   std::vector<std::pair<std::string, std::string>> logged;
};

Ref<Plexo::DataArray<ObjectUpdate>> MakeUpdates(const std::vector<UpdateSpec>& specs)
{
   Ref<Plexo::DataArray<ObjectUpdate>> updates(ObjectUpdate::CreateArray());
   for (const UpdateSpec& spec : specs) {
      Ref<ObjectUpdate> update(ObjectUpdate::Create());
      update->SetKind(spec.kind);
      // Creating the reference needs the machine type, so specs can be turned into updates only
      // after SetUp has registered the types.
      update->SetObj(PathTestSupport::MachineRef(spec.id).Get());
      for (const ChangeSpec& changeSpec : spec.changes) {
         Ref<Change> change(Change::Create());
         change->SetName(changeSpec.name);
         change->SetOp(changeSpec.op);
         // An empty function leaves the value unset, which is how the removals and indirectRemove
         // in the table are sent.
         if (changeSpec.value) {
            change->SetVal(changeSpec.value().Get());
         }
         update->GetChangeSet()->Append(change.Get());
      }
      updates->Append(update.Get());
   }
   return updates;
}

std::string ProbeCache(Plexo::PropertyCache* cache, const Probe& probe)
{
   // The cache is asked by machine and top-level property, so config.ports[7].speed first has to
   // be cut down to config.
   std::string property = Plexo::PropertyPath::GetFirstComponent(probe.path, 0);
   Ref<Any> cached;
   cache->GetProperty(probe.id, property, cached);
   // An unknown machine, a property not assigned yet and a value dropped after a failed change all
   // end here.
   if (!cached) {
      return "null";
   }
   Ref<Any> found;
   Plexo::ManagedProperty* managed = PathTestSupport::MachineProperty(property);
   // A name the machine type does not know has no property to resolve a path with, so a value
   // cached under it is shown whole.
   if (managed == nullptr) {
      return Describe(cached.Get());
   }
   // absent is not the same as null: after d2 is removed, config.disks["d2"] gives absent because
   // config is still cached, while config of a machine that has left gives null.
   return Plexo::ResolvePathValue(cached.Get(), managed, probe.path, found) ? Describe(found.Get()) : "absent";
}

// A record of that level whose text holds the part.
bool Logged(const std::string& log, const std::string& level, const std::string& part)
{
   // Goes on past a first hit, because the same text can occur at two levels: the message about no
   // original value in cache is expected as an error of its own and again inside a trivia record
   // about deferring.
   for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
      size_t lineStart = log.rfind('\n', at);
      std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at);
      // Continuation lines belong to the record above them.
      size_t recordStart = lineStart;
      // The test for a start above 0 keeps the subtraction below from wrapping round, and npos
      // means that the first line of the log is reached.
      while (line.rfind("--> ", 0) == 0 && recordStart != std::string::npos && recordStart > 0) {
         size_t previous = log.rfind('\n', recordStart - 1);
         line = log.substr(previous == std::string::npos ? 0 : previous + 1, recordStart);
         recordStart = previous;
      }
      if (line.find(" " + level + " ") != std::string::npos && line.find("sub=PropertyCache]") != std::string::npos) {
         return true;
      }
   }
   return false;
}

// Hands back a function, so no configuration is built until MakeUpdates calls it, and each call
// builds a new one.
ValueMaker Config()
{
   return [] { return Ref<Any>(MakeConfig()); };
}

// The base configuration changed by the function.
ValueMaker ConfigWith(std::function<void(PathTest::Config*)> change)
{
   // Captured by value, because the function runs after this call has returned. Each run starts
   // from a new base configuration, so the change is not made twice to one object.
   return [change] {
      Ref<PathTest::Config> config = MakeConfig();
      change(config.Get());
      return Ref<Any>(config);
   };
}

ValueMaker Text(const std::string& text)
{
   // The text is copied into the function, since the case table outlives the argument it was
   // given.
   return [text] { return Plexo::BoxValue(text); };
}

ValueMaker Int(int32_t number)
{
   return [number] { return Plexo::BoxValue(number); };
}

// Two disks made with the same arguments are separate objects with equal content. That is how an
// assignment of d1 with capacity 10 can be found unchanged against the d1 already cached.
ValueMaker Disk(const std::string& key, int32_t capacity)
{
   return [key, capacity] { return Ref<Any>(MakeDisk(key, capacity)); };
}

ValueMaker Machine(const std::string& id)
{
   return [id] { return Ref<Any>(PathTestSupport::MachineRef(id)); };
}

// Keeps the disks whose key is not the one given.
void RemoveDisk(PathTest::Config* config, const std::string& key)
{
   Plexo::DataArray<PathTest::Disk>* disks = config->GetDisks();
   // Takes out the first match and stops; erasing moves the later elements down, and the index is
   // not used after that. An unknown key leaves the array as it is.
   for (int32_t i = 0; i < disks->GetLength(); ++i) {
      if (disks->GetAt(i)->GetKey() == key) {
         disks->EraseAt(i);
         return;
      }
   }
}

// Built when the program starts, before SetUp has registered the types. That works because it
// holds only plain values and a function; the configuration and the machine reference are created
// later, in MakeUpdates.
const UpdateSpec ASSIGN_CONFIG = {Kind::modify, "vm-1", {{"config", Op::assign, Config()}}};

// Change sets are turned into text after the whole step, so an assignment can show the effect of a
// change that was applied later. In the deferral case config.name is set to vm-b ahead of a whole
// configuration named vm-a. The first try fails for want of a cached config, the retry succeeds
// after the assignment, and the expected texts of both changes read vm-b.
std::vector<Case> Cases()
{
   // A partial change leaves the set when it changes nothing, is an indirectRemove, or fails again
   // on its retry. In the case with all selector kinds, 13 changes go in and 9 stay. Disk d1 is
   // sent with the capacity 10 it has, memoryMB with its 2048, and host m-1 with itself. The
   // length sent as 9 is ignored too, so after the removal of d3 the probe reads 2.
   return {
      {"the same assignment twice: the second leaves the set",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}}, {{ASSIGN_CONFIG}, {{}}}},
       {{"vm-1", "config.name", "string:vm-a"}},
       {{"trivia", "Property vm-1:config unchanged, ignoring"},
        {"trivia", "Updated whole property vm-1:config (assign):"}}},

      {"a partial change before its whole value is deferred and applied after it",
       false,
       {{{{Kind::enter, "vm-1", {{"config.name", Op::assign, Text("vm-b")}, {"config", Op::assign, Config()}}}},
         {{"assign config.name string:vm-b", "assign config config:vm-b"}}}},
       {{"vm-1", "config.name", "string:vm-b"}},
       {{"trivia", "Enabling coarse conversion algorithm (vm-1:config.name)"},
        {"error", "Failed to apply partial update for property config: no original value in cache"},
        {"trivia", "Failed update for vm-1:config.name, deferring.  Error: Failed to apply partial update for "
                   "property config: no original value in cache"},
        {"trivia", "Applied partial update to property vm-1:config.name (assign):"}}},

      {"a retried change that changes nothing leaves the set",
       false,
       {{{{Kind::enter, "vm-1", {{"config.name", Op::assign, Text("vm-a")}, {"config", Op::assign, Config()}}}},
         {{"assign config config:vm-a"}}}},
       {{"vm-1", "config.name", "string:vm-a"}},
       {{"trivia", "Retried property vm-1:config.name unchanged, ignoring"}}},

      {"coarse conversion starts with the first partial change, then assignments become add, remove, assign",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config", Op::assign, ConfigWith([](PathTest::Config* c) { c->SetName("vm-b"); })}}}},
         {{"assign config config:vm-b"}}},
        {{{Kind::modify, "vm-1", {{"config.hardware.memoryMB", Op::assign, Int(4096)}}}},
         {{"assign config.hardware.memoryMB int:4096"}}},
        {{{Kind::modify, "vm-1", {{"config", Op::assign, ConfigWith([](PathTest::Config* c) {
                                      // The partial change one step earlier made the cache coarse,
                                      // so this whole assignment is replaced by its differences
                                      // from the cached configuration, which is named vm-b by now.
                                      c->SetName("vm-c");
                                      // Repeats the 4096 that the previous step put into the
                                      // cache. Left at the base value of 2048, it would add a
                                      // change of memoryMB to the expected set.
                                      c->GetHardware()->SetMemoryMB(4096);
                                      // Cached but missing from the new value, so it yields the
                                      // remove, and the probe for d2 finds it absent.
                                      RemoveDisk(c, "d2");
                                      // In the new value but not cached, so it yields the add.
                                      // Three base disks less d2 plus d4 make the probed length of
                                      // 3. The expected set has the add first and the name last,
                                      // whatever the order of these calls.
                                      c->GetDisks()->Append(MakeDisk("d4", 40).Get());
                                   })}}}},
         {{"add config.disks[\"d4\"] disk:d4", "remove config.disks[\"d2\"]", "assign config.name string:vm-c"}}}},
       {{"vm-1", "config.name", "string:vm-c"},
        {"vm-1", "config.disks.length", "int:3"},
        {"vm-1", "config.disks[\"d4\"].capacity", "int:40"},
        {"vm-1", "config.disks[\"d2\"]", "absent"}},
       {{"trivia", "Replacing change vm-1:config with:"}}},

      {"a cache made coarse converts from the start",
       true,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config", Op::assign, ConfigWith([](PathTest::Config* c) {
                                      // Index 0 is the port with key 7, whose speed was 100. The
                                      // difference is addressed by key and not by position, hence
                                      // config.ports[7].speed; the rest of the configuration is
                                      // equal and yields nothing.
                                      c->GetPorts()->GetAt(0)->SetSpeed(1);
                                   })}}}},
         {{"assign config.ports[7].speed int:1"}}}},
       {{"vm-1", "config.ports[7].speed", "int:1"}},
       {}},

      {"leave removes the object after the other updates' changes",
       false,
       {{{ASSIGN_CONFIG, {Kind::modify, "vm-2", {{"config", Op::assign, Config()}}}},
         {{"assign config config:vm-a"}, {"assign config config:vm-a"}}},
        {{{Kind::leave, "vm-1", {{"config", Op::assign, Config()}}},
          {Kind::modify, "vm-1", {{"config.name", Op::assign, Text("vm-q")}}},
          {Kind::modify, "vm-2", {{"config.name", Op::assign, Text("vm-z")}}}},
         {{"assign config config:vm-a"}, {"assign config.name string:vm-q"}, {"assign config.name string:vm-z"}}}},
       {{"vm-1", "config", "null"}, {"vm-2", "config.name", "string:vm-z"}},
       {{"trivia", "Removed vm-1"}, {"trivia", "Failed to find moid: vm-1"}}},

      {"indirectRemove leaves the set and changes nothing",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config.disks[\"d1\"]", Op::indirectRemove, nullptr}}}}, {{}}}},
       {{"vm-1", "config.disks.length", "int:3"}},
       {{"trivia", "Ignoring indirectRemove for vm-1:config.disks[\"d1\"]"}}},

      {"a value of another type cannot be diffed: the whole assignment stays",
       true,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config", Op::assign, Disk("d7", 7)}}}}, {{"assign config disk:d7"}}}},
       {{"vm-1", "config", "disk:d7"}},
       {{"error", "Failed to diff vm-1:config, had pathtest.Config, got pathtest.Disk"}}},

      {"a key selector over integer keys is an invalid property",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config.name", Op::assign, Text("vm-b")}, {"config.ports[\"5\"]", Op::remove, nullptr}}}},
         {},
         "config.ports[\"5\"]"}},
       {{"vm-1", "config.name", "string:vm-b"}, {"vm-1", "config.ports[5]", "port:5"}},
       {}},

      {"add appends, also next to an element of the same key",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config.disks[\"d1\"]", Op::add, Disk("d1", 99)},
            {"config.tags[\"green\"]", Op::add, Text("green")},
            {"config.numbers[6]", Op::add, Int(6)},
            {"config.hosts[\"m-3\"]", Op::add, Machine("m-3")}}}},
         {{"add config.disks[\"d1\"] disk:d1", "add config.tags[\"green\"] string:green", "add config.numbers[6] int:6",
           "add config.hosts[\"m-3\"] moref:m-3"}}}},
       {{"vm-1", "config.disks.length", "int:4"},
        {"vm-1", "config.disks[\"d1\"].capacity", "int:10"},
        {"vm-1", "config.tags[\"green\"]", "string:green"},
        {"vm-1", "config.numbers.length", "int:3"},
        {"vm-1", "config.hosts[\"m-3\"]", "moref:m-3"}},
       {}},

      {"a change that fails twice leaves the set and the value goes until the next assignment",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config.tags[\"green\"]", Op::remove, nullptr}}},
          {Kind::modify, "vm-2", {{"config", Op::assign, Config()}}}},
         {{}, {"assign config config:vm-a"}}}},
       {{"vm-1", "config", "null"}, {"vm-2", "config.name", "string:vm-a"}},
       {{"trivia", "Failed update for vm-1:config.tags[\"green\"], deferring.  Error: Failed to apply property path "
                   "update: No string found for key green"},
        {"error", "Failed to apply partial update on vm-1:"},
        {"trivia", "Failed to find property: vm-1.config"}}},

      {"the next whole assignment refills a dropped value",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config.disks[\"d9\"].label", Op::assign, Text("x")}}}}, {{}}},
        {{{Kind::modify, "vm-1", {{"config.name", Op::assign, Text("vm-b")}}}}, {{}}},
        {{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}}},
       {{"vm-1", "config.disks.length", "int:3"}},
       {{"trivia", "Failed update for vm-1:config.name, deferring.  Error: Failed to apply partial update for "
                   "property config: no original value in cache"}}},

      {"elements found by every selector kind take their operations",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config.disks[\"d1\"]", Op::assign, Disk("d1", 10)},
            {"config.disks[\"d2\"]", Op::assign, Disk("d2", 21)},
            {"config.disks[\"d3\"]", Op::remove, nullptr},
            {"config.hardware.memoryMB", Op::assign, Int(2048)},
            {"config.hardware.numCPU", Op::assign, Int(4)},
            {"config.ports[5].speed", Op::assign, Int(10)},
            {"config.ports[7]", Op::remove, nullptr},
            {"config.numbers[4]", Op::remove, nullptr},
            {"config.tags[\"red\"]", Op::remove, nullptr},
            {"config.hosts[\"m-1\"]", Op::assign, Machine("m-1")},
            {"config.hosts[\"m-2\"]", Op::remove, nullptr},
            {"config.owners[\"m-1\"].role", Op::assign, Text("keeper")},
            {"config.disks.length", Op::assign, Int(9)}}}},
         {{"assign config.disks[\"d2\"] disk:d2", "remove config.disks[\"d3\"]",
           "assign config.hardware.numCPU int:4", "assign config.ports[5].speed int:10", "remove config.ports[7]",
           "remove config.numbers[4]", "remove config.tags[\"red\"]", "remove config.hosts[\"m-2\"]",
           "assign config.owners[\"m-1\"].role string:keeper"}}}},
       {{"vm-1", "config.disks.length", "int:2"},
        {"vm-1", "config.disks[\"d2\"].capacity", "int:21"},
        {"vm-1", "config.hardware.numCPU", "int:4"},
        {"vm-1", "config.ports.length", "int:1"},
        {"vm-1", "config.ports[5].speed", "int:10"},
        {"vm-1", "config.numbers.length", "int:1"},
        {"vm-1", "config.tags.length", "int:1"},
        {"vm-1", "config.hosts.length", "int:1"},
        {"vm-1", "config.owners[\"m-1\"].role", "string:keeper"}},
       {{"trivia", "Partial property vm-1:config.disks[\"d1\"] unchanged, ignoring"},
        {"trivia", "Partial property vm-1:config.hardware.memoryMB unchanged, ignoring"},
        {"trivia", "Partial property vm-1:config.disks.length unchanged, ignoring"}}},

      {"missing elements and misfit values fail with their reasons",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1", {{"config.disks[\"d9\"]", Op::remove, nullptr}}},
          {Kind::modify, "vm-2", {{"config", Op::assign, Config()}, {"config.ports[9]", Op::remove, nullptr}}},
          {Kind::modify, "vm-3", {{"config", Op::assign, Config()}, {"config.numbers[9]", Op::remove, nullptr}}},
          {Kind::modify, "vm-4", {{"config", Op::assign, Config()}, {"config.hosts[\"m-9\"]", Op::remove, nullptr}}},
          {Kind::modify, "vm-5",
           {{"config", Op::assign, Config()}, {"config.hardware.memoryMB", Op::assign, Text("lots")}}},
          {Kind::modify, "vm-6", {{"config", Op::assign, Config()}, {"config.disks[\"d1\"]", Op::assign, Int(5)}}},
          {Kind::modify, "vm-7", {{"config", Op::assign, Config()}, {"config.tags[\"red\"]", Op::assign, Text("x")}}},
          {Kind::modify, "vm-8",
           {{"config", Op::assign, ConfigWith([](PathTest::Config* c) { c->SetUplink("s9"); })},
            {"config.uplink.label", Op::assign, Text("x")}}}},
         {{}, {"assign config config:vm-a"}, {"assign config config:vm-a"}, {"assign config config:vm-a"},
          {"assign config config:vm-a"}, {"assign config config:vm-a"}, {"assign config config:vm-a"},
          {"assign config config:vm-a"}}}},
       {{"vm-1", "config", "null"}, {"vm-5", "config", "null"}, {"vm-8", "config", "null"}},
       {{"trivia", "Error: Failed to apply property path update: No data object found for key d9"},
        {"trivia", "Error: Failed to apply property path update: No data object found for 9"},
        {"trivia", "Error: Failed to apply property path update: No int found for 9"},
        {"trivia", "Error: Failed to apply property path update: Moref m-9 not found"},
        {"error", "Wrong property type string for config.hardware.memoryMB ("},
        {"error", "Object must be either a data object or a fault, but it is 4"},
        {"trivia", "Error: Failed to apply property path update: Operation assign does not apply at "
                   "config.tags[\"red\"]"},
        {"trivia", "Error: Failed to apply property path update: Link s9 does not resolve"}}},

      {"adds reach arrays that the cached value does not hold yet",
       false,
       {{{{Kind::enter, "vm-1", {{"config", Op::assign, ConfigWith([](PathTest::Config* c) {
                                     // Takes away the base numbers 4 and 5, so the later add of 3
                                     // meets a value without that array and the probe must still
                                     // find the number.
                                     c->UnsetNumbers();
                                     // Takes away the one base element too, so a single add must
                                     // bring the probed length to 1, where it would be 2 with the
                                     // base element kept.
                                     c->UnsetPlains();
                                  })}}}},
         {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config.numbers[3]", Op::add, Int(3)},
            {"config.plains[1]", Op::add,
             [] {
                // Describe has no form for this type and falls back to the type's name, so the
                // expected text ends in pathtest.Plain and the size is not compared.
                Ref<PathTest::Plain> plain(PathTest::Plain::Create());
                plain->SetSize(8);
                return Ref<Any>(plain);
             }}}}},
         {{"add config.numbers[3] int:3", "add config.plains[1] pathtest.Plain"}}}},
       {{"vm-1", "config.numbers[3]", "int:3"}, {"vm-1", "config.plains.length", "int:1"}},
       {}},

      {"links lead to the data object they name",
       false,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config.uplink.label", Op::assign, Text("renamed")},
            {"config.trunk[\"s1\"].label", Op::assign, Text("one")}}}},
         {{"assign config.uplink.label string:renamed", "assign config.trunk[\"s1\"].label string:one"}}}},
       {{"vm-1", "config.switches[\"s2\"].label", "string:renamed"},
        {"vm-1", "config.switches[\"s1\"].label", "string:one"}},
       {}},

      {"whole changes other than assignments, and of unknown properties, pass uncached",
       true,
       {{{ASSIGN_CONFIG}, {{"assign config config:vm-a"}}},
        {{{Kind::modify, "vm-1",
           {{"config", Op::remove, nullptr}, {"bogus", Op::assign, Text("x")}, {"name", Op::assign, Text("n")}}}},
         {{"remove config", "assign bogus string:x", "assign name string:n"}}}},
       {{"vm-1", "config.name", "string:vm-a"}, {"vm-1", "bogus", "null"}, {"vm-1", "name", "string:n"}},
       {}},
   };
}

TEST_F(PropertyCacheTest, UpdateSetsAreRewrittenAndCached)
{
   for (const Case& c : Cases()) {
      SCOPED_TRACE(c.name);
      // Made before the cache and anew for each case, so the records searched at the end belong to
      // the case at hand.
      OvoTest::CapturedLog log;
      Ref<Plexo::PropertyCache> cache;
      // Each case gets its own cache and keeps it through all its steps; that is what lets a
      // second, equal assignment be recognised as unchanged.
      Plexo::CreatePropertyCache(c.coarse, cache);
      ASSERT_TRUE(cache);
      for (size_t s = 0; s < c.steps.size(); ++s) {
         const Step& step = c.steps[s];
         Ref<Plexo::DataArray<ObjectUpdate>> updates = MakeUpdates(step.updates);
         // A step that throws is not compared update by update. The probes show what it left
         // behind: the change of config.name ahead of the bad selector stays applied, so vm-b is
         // read, and port 5 is still there.
         if (!step.invalidProperty.empty()) {
            try {
               cache->ApplyUpdates(updates.Get());
               ADD_FAILURE() << "step " << s << " passed";
            } catch (const InvalidProperty::Exception& failure) {
               // The name is the path that could not be used, with its selector and quotes, and
               // not the name of the fault's type.
               EXPECT_EQ(step.invalidProperty, static_cast<InvalidProperty*>(failure.GetFault())->GetName());
            }
            continue;
         }
         cache->ApplyUpdates(updates.Get());
         // Fatal on a mismatch, because the loop below uses the update's position as an index into
         // the expected list.
         ASSERT_EQ(step.expected.size(), static_cast<size_t>(updates->GetLength())) << "step " << s;
         for (int32_t u = 0; u < updates->GetLength(); ++u) {
            EXPECT_EQ(step.expected[static_cast<size_t>(u)], DescribeChanges(updates->GetAt(u)))
               << "step " << s << " update " << u;
         }
      }
      // Looked up once, after the last step, so a state between two steps shows only in that
      // step's change sets.
      for (const Probe& probe : c.probes) {
         EXPECT_EQ(probe.expected, ProbeCache(cache.Get(), probe)) << probe.id << " " << probe.path;
      }
      // Has to be read after the probes, because GetProperty logs the lookups that find nothing
      // and some cases expect such a record, for example Failed to find moid: vm-1 once that
      // machine has left.
      std::string text = log.Text();
      for (const auto& record : c.logged) {
         EXPECT_TRUE(Logged(text, record.first, record.second)) << record.first << " " << record.second << "\n"
                                                                 << text;
      }
   }
}

TEST_F(PropertyCacheTest, CachedValuesComeBackAsCopies)
{
   Ref<Plexo::PropertyCache> cache;
   Plexo::CreatePropertyCache(false, cache);
   Ref<Plexo::DataArray<ObjectUpdate>> updates = MakeUpdates({ASSIGN_CONFIG});
   cache->ApplyUpdates(updates.Get());
   // Borrowed from the update set, which lives until the test ends. The address therefore cannot
   // be reused, and a different pointer below really means another object.
   Any* sent = updates->GetAt(0)->GetChangeSet()->GetAt(0)->GetVal();

   Ref<Any> first;
   cache->GetProperty("vm-1", "config", first);
   ASSERT_TRUE(first);
   EXPECT_NE(sent, first.Get());
   // Writes to the object the cache handed out. If that were the cached one, the second lookup
   // would show the new name instead of vm-a.
   static_cast<PathTest::Config*>(first.Get())->SetName("changed by the caller");
   Ref<Any> second;
   cache->GetProperty("vm-1", "config", second);
   EXPECT_EQ("config:vm-a", Describe(second.Get()));

   OvoTest::CapturedLog log;
   // Starts with a value, so the check after the lookup proves that GetProperty clears the
   // reference when it finds nothing, not just that it leaves it alone.
   Ref<Any> none = Plexo::BoxValue(1);
   cache->GetProperty("vm-9", "config", none);
   EXPECT_FALSE(none);
   // vm-1 is cached, but only its config was assigned. The record therefore names the property,
   // while the lookup for vm-9 already fails at the machine.
   cache->GetProperty("vm-1", "name", none);
   EXPECT_FALSE(none);
   EXPECT_TRUE(Logged(log.Text(), "trivia", "Failed to find moid: vm-9"));
   EXPECT_TRUE(Logged(log.Text(), "trivia", "Failed to find property: vm-1.name"));
}

// Every new top-level value, whole or partly changed, reaches the listeners.
TEST_F(PropertyCacheTest, ListenersHearEveryNewTopLevelValue)
{
   Ref<Plexo::PropertyCache> cache;
   Plexo::CreatePropertyCache(false, cache);
   std::vector<std::string> first;
   std::vector<std::string> second;
   // The vectors are captured by reference, so updates may be applied only while they live. The
   // second listener shows that adding one does not replace the other.
   cache->AddListener([&first](Any* value) { first.push_back(Describe(value)); });
   cache->AddListener([&second](Any* value) { second.push_back(Describe(value)); });

   // Five changes to one machine in three updates: two whole values, two partial changes of
   // config, and an assignment of tags that carries no value.
   Ref<Plexo::DataArray<ObjectUpdate>> updates = MakeUpdates(
      {{Kind::enter, "vm-1", {{"config", Op::assign, Config()}, {"name", Op::assign, Text("n")}}},
       {Kind::modify, "vm-1",
        {{"config.name", Op::assign, Text("vm-b")}, {"config.disks[\"d1\"]", Op::remove, nullptr}}},
       {Kind::modify, "vm-1", {{"tags", Op::assign, nullptr}}}});
   cache->ApplyUpdates(updates.Get());

   // One call per change, in order, not one per update. A partial change passes the whole
   // property: the new name gives config:vm-b, and the removal of d1 gives the same text again, as
   // it shows only the name. The assignment without a value arrives as null.
   const std::vector<std::string> expected = {"config:vm-a", "string:n", "config:vm-b", "config:vm-b", "null"};
   EXPECT_EQ(expected, first);
   EXPECT_EQ(expected, second);
}

} // namespace
