/*
 * Checks how a property journal records changes to a machine's properties under version numbers,
 * tells a client what changed after the version it holds, notifies listeners and drops stale
 * stored values. A typical test calls Start for a fresh journal with one listener, takes a
 * version, records changes through Record or FlushChanges, then hands that version to Ask and
 * compares the answer as text. The listener has to come first, because a journal without one keeps
 * nothing. A version must also be read between two changes for them to get different versions.
 * Counters read through Stats and captured log records expose what the answers don't show.
 */
#include "plexo/propertyCollector/PropertyJournalImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyChangeMap.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/propertyCollector/PropertyJournalSetting.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::PropertyChangeMap;
using Plexo::PropertyJournal;
using Plexo::PropertyJournalImpl;
using Plexo::PropertyJournalSetting;
using Plexo::PropertyPathSet;
using InvalidProperty = Plexo::Core::InvalidProperty;

// Two of these ops aren't direct edits. The journal files DERIVED for an array's length when an
// element is added or removed. INDIRECT, printed as INDIRECT_CHANGE, is its answer when it can't
// tell what happened and the client has to read the path again.
constexpr int32_t DERIVED = Plexo::PROPERTY_CHANGE_DERIVED;
constexpr int32_t ADD = Plexo::PROPERTY_CHANGE_ADD;
constexpr int32_t REMOVE = Plexo::PROPERTY_CHANGE_REMOVE;
constexpr int32_t ASSIGN = Plexo::PROPERTY_CHANGE_ASSIGN;
constexpr int32_t INDIRECT = Plexo::PROPERTY_CHANGE_INDIRECT;

// This is a plain char pointer, so an expectation that appends to it must first wrap it in
// std::string.
const char* const DISK_A = "disks[\"a\"]";

// Counts what a journal tells it and whether the journal's mutex was held then.
class RecordingListener : public Plexo::ChangeListener, public Lattix::ObjectImpl {
public:
   // The journal holds a reference to its listeners, so the way back is a plain pointer: a counted
   // one would form a cycle that keeps both alive. The journal must therefore live for as long as
   // it can still be called through this listener.
   explicit RecordingListener(PropertyJournalImpl* journal) : journal_(journal) {}

   // Whether the mutex is held can only be asked on the notifying thread, during the call. A wrong
   // call is therefore counted here, and the test compares the count with zero afterwards.
   void NotifyChange(Plexo::MoRef* object, bool destroyed) override
   {
      ++(destroyed ? destroyedCalls : changedCalls);
      if (!journal_->IsLockedByCurrentThread() || object != journal_->GetMoRef()) {
         ++unexpectedCalls;
      }
   }

   // The counters are atomic because ThreadsRecordAndAskTogether causes these calls from several
   // threads at once.
   std::atomic<int32_t> changedCalls{0};
   std::atomic<int32_t> destroyedCalls{0};
   // Made without the journal's mutex held, or naming another object.
   std::atomic<int32_t> unexpectedCalls{0};

private:
   PropertyJournalImpl* journal_;
};

// The defaults equal the settings used without any configuration. maxChange is the number of paths
// at which further growth clears the journal, pruneThreshold the number above which subtrees are
// consolidated, and entryLimit the length of one path's history. Pruning tests pass a threshold as
// small as 2, so that a handful of changes reaches it.
Ref<PropertyJournalImpl> MakeJournal(const std::string& id, int32_t maxChange = 8192, int32_t pruneThreshold = 1024,
                                     int32_t entryLimit = 15)
{
   Ref<PropertyJournalSetting> settings(new PropertyJournalSetting(maxChange, pruneThreshold, entryLimit));
   return Ref<PropertyJournalImpl>(new PropertyJournalImpl(PathTestSupport::MachineRef(id).Get(), settings.Get()));
}

// A value table needs one slot per property of the machine type, addressed by PropertyIndex. The
// valid indexes end one below this count, and the death test uses the count itself as an index
// that must fail.
size_t PropertyCount()
{
   return PathTestSupport::MachineType()->GetPropertyList().size();
}

int32_t PropertyIndex(const std::string& name)
{
   return PathTestSupport::MachineProperty(name)->GetIndex();
}

// "path=OP" for each entry, in map order.
std::string Describe(const PropertyChangeMap& changes)
{
   // An empty map gives an empty string, which the case tables use for "the client hears of no
   // change". The separator is put before each entry but the first, so none trails.
   std::string text;
   for (const auto& change : changes) {
      text += (text.empty() ? "" : ", ") + change.first + "=" + Plexo::GetPropertyChangeOpName(change.second);
   }
   return text;
}

// What one query returned. The version is what the client would pass as its next since, the text
// comes from Describe, and the values sit at their property's index, with valid false where
// nothing was delivered.
struct Answer {
   int64_t version;
   std::string changes;
   PropertyJournal::StoredValues values;
};

// Plays one client query. A since of 0 stands for a client that has read nothing yet. With partial
// set, a watched array is answered by its changed elements rather than as a whole.
Answer Ask(PropertyJournal* journal, int64_t since, const PropertyPathSet& watched, bool partial = false)
{
   PropertyChangeMap changes;
   Answer answer;
   // The table gets its full size before the call because values are delivered into slots by
   // property index, not appended.
   answer.values.resize(PropertyCount());
   answer.version = journal->GetChanges(since, watched, partial, changes, answer.values);
   answer.changes = Describe(changes);
   return answer;
}

// The value of each counter the journal published, by name.
std::map<std::string, int64_t> Stats(PropertyJournal* journal)
{
   // The journal adds its counters inside a pushed scope, which is popped again before they are
   // read.
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   builder.PushScope();
   journal->CollectStats(builder);
   builder.PopScope();
   std::map<std::string, int64_t> values;
   for (const auto& accumulator : builder.GetAccumulators()) {
      // The cast is unchecked and relies on the journal publishing plain counters. A journal that
      // published another kind of accumulator would need a type test here.
      values[accumulator.first] = static_cast<Lattix::PerfCounter::LwCounter*>(accumulator.second.Get())->GetTotal();
   }
   return values;
}

int64_t JournalPaths(PropertyJournal* journal)
{
   // Indexing the map turns a counter that was not published into 0, so a zero here doesn't prove
   // that the counter exists. StatisticsDescribeTheJournal compares the complete map and would
   // notice a missing name.
   return Stats(journal)["/PropertyJournal/NumJournalEntries"];
}

// A record of that level from that logger whose text holds the part.
bool Logged(const std::string& log, const std::string& logger, const std::string& level, const std::string& part)
{
   // The same text can turn up more than once in the log, so a hit with the wrong level or logger
   // doesn't end the search; it resumes one character further on.
   for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
      size_t lineStart = log.rfind('\n', at);
      std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at);
      // The blanks around the level keep a word that merely contains it from matching, and the
      // closing bracket does the same for a logger whose name is only longer.
      if (line.find(" " + level + " ") != std::string::npos && line.find("sub=" + logger + "]") != std::string::npos) {
         return true;
      }
   }
   return false;
}

// Marks the value as valid, which SetStoredValue insists on: a default StoredValue is fatal there.
// isFault keeps its default, and the test that needs a fault sets it on the result.
PropertyJournal::StoredValue Stored(Ref<Plexo::Any> value)
{
   PropertyJournal::StoredValue stored;
   stored.value = value;
   stored.valid = true;
   return stored;
}

// Holds the journal, the path set and the listener of the running test. Table-driven tests call
// Start once per case, which replaces all three, so no history leaks from one case into the next.
class PropertyJournalTest : public ::testing::Test {
protected:
   // The helpers look up the machine type and its properties, so the types have to be in place
   // before a test body runs.
   void SetUp() override { PathTestSupport::EnsureTypes(); }

   // A journal of machine "m-1" with a listener watching the paths.
   void Start(const PropertyPathSet& paths, Ref<PropertyJournalImpl> made = Ref<PropertyJournalImpl>())
   {
      // The order matters: the listener is built around the journal just chosen, and AddListener
      // gets the address of the member set after it has been filled. A caller may pass in a
      // journal that already has a past, as NothingIsRecordedWithoutAListener does.
      journal = made ? made : MakeJournal("m-1");
      watched = paths;
      listener = new RecordingListener(journal.Get());
      journal->AddListener(listener.Get(), &watched);
   }

   // A reader observes the version, so the next change gets a newer one.
   void Record(const std::string& path, int32_t op, bool sameVersion = false)
   {
      // Changes share a version until someone reads it. With sameVersion set the read is left out,
      // so this change lands in the same version as the one before it, provided nobody asked in
      // between.
      if (!sameVersion) {
         journal->GetVersion();
      }
      journal->RecordAndNotifyChange(path, op);
   }

   Ref<PropertyJournalImpl> journal;
   // Registered by address, so it is a member that stays in place for the whole test rather than a
   // temporary of Start.
   PropertyPathSet watched;
   Ref<RecordingListener> listener;
};

// Raises the journal's and the provider's loggers to trivia while it lives.
class TraceLoggers {
public:
   // Declare an instance before the calls whose trivia records a test looks for, and as a named
   // variable: a temporary would be gone before those calls run.
   TraceLoggers()
      : journal_(Plexo::GetPropertyJournalLogger(), Lattix::Service::LOG_TRIVIA),
        provider_(Plexo::GetPropertyProviderLogger(), Lattix::Service::LOG_TRIVIA)
   {
   }

private:
   OvoTest::RaisedLogLevel journal_;
   OvoTest::RaisedLogLevel provider_;
};

// --- What a client gets for the changes after its version ---

TEST_F(PropertyJournalTest, OpSequencesAfterAClientsVersion)
{
   // One recorded change. sameVersion goes to Record and puts the step into the version of the
   // step before it.
   struct Step {
      std::string path;
      int32_t op;
      bool sameVersion;
   };
   // The steps run on a fresh journal after a client has read everything, so expected is the
   // merged effect of the steps as seen from that client, not a list of them.
   struct Case {
      const char* name;
      std::vector<Step> steps;
      PropertyPathSet watched;
      bool partial;
      std::string expected;
      int64_t paths;  // the journal's paths afterwards; -1: not checked
   };
   const std::string disk = DISK_A;
   // Ops merge by what the client knew before. An element added and removed again was never seen,
   // so nothing is reported; one removed and added again was known, so it reads as ASSIGN. Path
   // counts include what the journal files by itself: adding disks["a"] leaves "disks", the
   // element and "disks.length", which makes 3. Assigning disks["b"].capacity as well adds that
   // path and its element, which makes 5. In one version a parent's ASSIGN absorbs its child, so
   // "config" and "config.name" leave 1 path, but 2 when the versions differ.
   const Case cases[] = {
      {"add then remove", {{disk, ADD, false}, {disk, REMOVE, false}}, {disk}, false, "", -1},
      {"remove then add", {{disk, REMOVE, false}, {disk, ADD, false}}, {disk}, false, disk + "=ASSIGN", -1},
      {"add, add", {{disk, ADD, false}, {disk, ADD, false}}, {disk}, false, disk + "=ADD", -1},
      {"add, assign", {{disk, ADD, false}, {disk, ASSIGN, false}}, {disk}, false, disk + "=ADD", -1},
      {"remove, remove", {{disk, REMOVE, false}, {disk, REMOVE, false}}, {disk}, false, disk + "=REMOVE", -1},
      {"assign, remove", {{disk, ASSIGN, false}, {disk, REMOVE, false}}, {disk}, false, disk + "=REMOVE", -1},
      {"assign, add", {{disk, ASSIGN, false}, {disk, ADD, false}}, {disk}, false, disk + "=ADD", -1},
      {"remove, assign", {{disk, REMOVE, false}, {disk, ASSIGN, false}}, {disk}, false, disk + "=ASSIGN", -1},
      {"assign, assign", {{disk, ASSIGN, false}, {disk, ASSIGN, false}}, {disk}, false, disk + "=ASSIGN", -1},
      {"added again after cancelling out",
       {{disk, ADD, false}, {disk, REMOVE, false}, {disk, ADD, false}}, {disk}, false, disk + "=ADD", -1},
      {"assign, remove, add", {{disk, ASSIGN, false}, {disk, REMOVE, false}, {disk, ADD, false}}, {disk}, false,
       disk + "=ASSIGN", -1},
      {"child after its parent in one version",
       {{"config", ASSIGN, false}, {"config.name", ASSIGN, true}}, {"config.name"}, false, "config.name=ASSIGN", 1},
      {"the parent keeps its op", {{"config", ASSIGN, false}, {"config.name", ASSIGN, true}}, {"config"}, true,
       "config=ASSIGN", 1},
      {"parent after its child in one version",
       {{"config.name", ASSIGN, false}, {"config", ASSIGN, true}}, {"config"}, true, "config=ASSIGN", 1},
      {"child and parent in two versions", {{"config.name", ASSIGN, false}, {"config", ASSIGN, false}},
       {"config.name"}, false, "config.name=ASSIGN", 2},
      {"an element add changes the length", {{disk, ADD, false}}, {"disks.length"}, false, "disks.length=ASSIGN", 3},
      {"an element removal changes the length", {{disk, REMOVE, false}}, {"disks.length"}, false,
       "disks.length=ASSIGN", 3},
      {"a change of a prefix", {{"config", ASSIGN, false}}, {"config.name"}, false, "config.name=ASSIGN", -1},
      {"another property", {{"name", ASSIGN, false}}, {"config", "tags"}, false, "", -1},
      {"partial updates walk a CHILD subtree",
       {{disk, ADD, false}, {"disks[\"b\"].capacity", ASSIGN, false}}, {"disks"}, true,
       disk + "=ADD, disks[\"b\"].capacity=ASSIGN", 5},
      {"without partial updates a CHILD reads as ASSIGN",
       {{disk, ADD, false}, {"disks[\"b\"].capacity", ASSIGN, false}}, {"disks"}, false, "disks=ASSIGN", -1},
      {"partial: a cancelled element and the length are skipped", {{disk, ADD, false}, {disk, REMOVE, false}},
       {"disks"}, true, "", -1},
      {"partial: the changed element, not what changed below it",
       {{disk, ADD, false}, {disk + ".capacity", ASSIGN, false}}, {"disks"}, true, disk + "=ADD", -1},
      // "config.disks2" sorts between "config.disks.length" and the elements.
      {"partial: a sibling whose name goes on with a digit",
       {{"config.disks[\"a\"]", ADD, false}, {"config.disks2", ASSIGN, false}}, {"config.disks"}, true,
       "config.disks[\"a\"]=ADD", -1},
      {"nested watched paths", {{"config.name", ASSIGN, false}}, {"config", "config.name"}, false, "config=ASSIGN",
       -1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Start(c.watched);
      // Asking from 0 gives the version a client holds after its first full read. The steps must
      // come after it.
      int64_t since = Ask(journal.Get(), 0, watched).version;
      for (const Step& step : c.steps) {
         Record(step.path, step.op, step.sameVersion);
      }
      Answer answer = Ask(journal.Get(), since, watched, c.partial);
      EXPECT_EQ(c.expected, answer.changes);
      if (c.expected.empty()) {
         // When the changes cancel out, the client keeps its old version although the journal has
         // recorded new ones. A returned version equal to since thus means that there is nothing
         // to report.
         EXPECT_EQ(since, answer.version);
      } else {
         EXPECT_GT(answer.version, since);
      }
      if (c.paths >= 0) {
         EXPECT_EQ(c.paths, JournalPaths(journal.Get()));
      }
   }
}

// Sixteen alternating changes overflow a history of fifteen: a client older
// than the dropped entry must read the path again.
TEST_F(PropertyJournalTest, AClientOlderThanAHistoryReadsThePathAgain)
{
   // With the default limit of 15 entries, the sixteenth change pushes out the first. The ops
   // alternate because a repeated op would be merged into the entry already there and not lengthen
   // the history.
   Start({DISK_A});
   int64_t oldest = Ask(journal.Get(), 0, watched).version;
   std::vector<int64_t> seen;
   for (int32_t i = 0; i < 16; ++i) {
      // seen[i] is the version just before change i, so a client holding it has yet to hear of
      // change i and the later ones. Reading it also gives every change a version of its own.
      seen.push_back(journal->GetVersion());
      journal->RecordAndNotifyChange(DISK_A, i % 2 == 0 ? REMOVE : ADD);
   }
   // Dropping an entry is not counted. The counter moves when a client turns out to be older than
   // what is left, as the next query shows.
   EXPECT_EQ(0, Stats(journal.Get())["/PropertyJournal/Overflows"]);

   EXPECT_EQ(std::string(DISK_A) + "=INDIRECT_CHANGE", Ask(journal.Get(), oldest, watched).changes);
   EXPECT_EQ(1, Stats(journal.Get())["/PropertyJournal/Overflows"]);
   // The first change is forgotten; from it on the fifteen left merge to an add.
   EXPECT_EQ(std::string(DISK_A) + "=ADD", Ask(journal.Get(), seen[1], watched).changes);
   EXPECT_EQ(1, Stats(journal.Get())["/PropertyJournal/Overflows"]);
}

TEST_F(PropertyJournalTest, NothingIsRecordedWithoutAListener)
{
   // Made without Start, so that no listener is registered while the first three changes come in.
   journal = MakeJournal("m-1");
   int64_t before = journal->GetVersion();
   journal->RecordAndNotifyChange("config", ASSIGN);
   journal->RecordAndNotifyChange(DISK_A, ADD);
   journal->RecordOp(ASSIGN, "name");
   EXPECT_EQ(0, JournalPaths(journal.Get()));

   // The earlier changes were not kept, so the journal can't say which of them a client missed.
   // The client with an old version gets the same answer as one that starts from 0: read every
   // watched path. Registering doesn't replay the old changes to the listener either.
   Start({"config", "name", "tags"}, journal);
   const std::string everything = "config=INDIRECT_CHANGE, name=INDIRECT_CHANGE, tags=INDIRECT_CHANGE";
   EXPECT_EQ(everything, Ask(journal.Get(), before, watched).changes);
   EXPECT_EQ(everything, Ask(journal.Get(), 0, watched).changes);
   EXPECT_EQ(0, listener->changedCalls);
}

TEST_F(PropertyJournalTest, VersionsCoverTheChangesRecordedSoFar)
{
   // Reading the version twice gives the same number, and it rises only once a change has been
   // recorded in between. The changes here are recorded with sameVersion because the test reads
   // the versions itself.
   Start({"config", "name"});
   int64_t first = journal->GetVersion();
   EXPECT_EQ(first, journal->GetVersion());
   Record("name", ASSIGN, true);
   int64_t second = journal->GetVersion();
   EXPECT_GT(second, first);
   EXPECT_EQ(second, journal->GetVersion());
   EXPECT_EQ("name=ASSIGN", Ask(journal.Get(), first, watched).changes);

   // Nothing since: the same version back, nothing filled.
   Answer unchanged = Ask(journal.Get(), second, watched);
   EXPECT_EQ(second, unchanged.version);
   EXPECT_EQ("", unchanged.changes);

   // The version was read after the previous change, so this one falls into a newer version, and a
   // client at second hears of "config" but not again of "name".
   Record("config", ASSIGN, true);
   EXPECT_EQ("config=ASSIGN", Ask(journal.Get(), second, watched).changes);
   EXPECT_GT(journal->GetVersion(), second);
}

TEST_F(PropertyJournalTest, TheCurrentVersionAsksNothing)
{
   Start({"config", "name"});
   Record("name", ASSIGN);
   // GetVersion returns the last version that is complete; the one still being filled is one
   // higher. A client that already claims this number gets it back with no changes, while
   // MayHaveChanged answers true for the same number.
   int64_t current = journal->GetVersion() + 1;
   Answer answer = Ask(journal.Get(), current, watched);
   EXPECT_EQ(current, answer.version);
   EXPECT_EQ("", answer.changes);
}

TEST_F(PropertyJournalTest, InvalidateMakesEveryClientReadEverything)
{
   // Two clients from before the invalidation are followed, one that had missed a change and one
   // that was up to date. Both have to start over.
   Start({"config", "name", "tags"});
   int64_t older = Ask(journal.Get(), 0, watched).version;
   Record("config", ASSIGN);
   int64_t newer = journal->GetVersion();
   journal->SetStoredValue(PathTestSupport::MachineProperty("name"), Stored(Plexo::BoxValue(std::string("m"))));

   journal->RecordInvalidate();
   const std::string everything = "config=INDIRECT_CHANGE, name=INDIRECT_CHANGE, tags=INDIRECT_CHANGE";
   EXPECT_EQ(everything, Ask(journal.Get(), older, watched).changes);
   EXPECT_EQ(everything, Ask(journal.Get(), newer, watched).changes);
   EXPECT_FALSE(journal->GetStoredValue(PathTestSupport::MachineProperty("name")).valid);

   // Still so once something new is recorded, while a client that read
   // after the invalidation gets just the new change.
   int64_t after = journal->GetVersion();
   Record("name", ASSIGN);
   EXPECT_EQ(everything, Ask(journal.Get(), older, watched).changes);
   EXPECT_EQ(everything, Ask(journal.Get(), newer, watched).changes);
   // "tags" was not touched at all, yet the answer is true: for a version from before the
   // invalidation the journal can't rule a change out. The same question from after it is answered
   // exactly.
   EXPECT_TRUE(journal->MayHaveChanged(newer, {"tags"}));
   EXPECT_EQ("name=ASSIGN", Ask(journal.Get(), after, watched).changes);
   EXPECT_FALSE(journal->MayHaveChanged(after, {"tags"}));
}

// The version of another journal of a reused identifier.
TEST_F(PropertyJournalTest, AVersionFromTheFutureReadsEverything)
{
   Start({"config", "name"});
   Record("name", ASSIGN);
   // The journal has counted only a few versions, so 1000 can't be one of its own. The answer
   // carries the journal's own lower number, and with it the client continues in this journal's
   // count.
   Answer answer = Ask(journal.Get(), 1000, watched);
   EXPECT_EQ("config=INDIRECT_CHANGE, name=INDIRECT_CHANGE", answer.changes);
   EXPECT_LT(answer.version, 1000);
}

TEST_F(PropertyJournalTest, OutOfOrderOpsAreLoggedAndRecorded)
{
   // A wrong order is reported but not refused: the error goes to the log and the op is still
   // recorded, so seen holds an answer for the client in each case.
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, int32_t>> steps;
      std::string logged;  // empty: no error
      std::string seen;
   };
   const std::string disk = DISK_A;
   // A change below an element reaches the element itself as CHILD, which is why the log names
   // CHILD although the step was an ASSIGN of its capacity. An ASSIGN of the whole array between
   // two ADDs makes the second one legitimate, since the array's new content may lack the element,
   // and the client reads the element as ASSIGN.
   const Case cases[] = {
      {"assign after remove",
       {{disk, REMOVE}, {disk, ASSIGN}},
       "No other operation except ADD can follow REMOVE: invalid operations on path " + disk +
          ": last=REMOVE, this=ASSIGN",
       disk + "=ASSIGN"},
      {"a change below a removed element",
       {{disk, REMOVE}, {disk + ".capacity", ASSIGN}},
       "No other operation except ADD can follow REMOVE: invalid operations on path " + disk +
          ": last=REMOVE, this=CHILD",
       disk + "=REMOVE"},
      {"add after add", {{disk, ADD}, {disk, ADD}},
       "ADD can only follow REMOVE: invalid operations on path " + disk + ": last=ADD, this=ADD", disk + "=ADD"},
      {"add after a change below", {{disk, ADD}, {disk + ".capacity", ASSIGN}, {disk, ADD}},
       "ADD can only follow REMOVE: invalid operations on path " + disk + ": last=CHILD, this=ADD", disk + "=ADD"},
      {"add after remove", {{disk, REMOVE}, {disk, ADD}}, "", disk + "=ASSIGN"},
      {"add again after the whole array changed", {{disk, ADD}, {"disks", ASSIGN}, {disk, ADD}}, "",
       disk + "=ASSIGN"},
   };
   TraceLoggers trace;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Start({disk});
      int64_t since = Ask(journal.Get(), 0, watched).version;
      // Capturing starts after the setup and anew for each case, so the text holds what this
      // case's steps logged.
      OvoTest::CapturedLog log;
      for (const auto& step : c.steps) {
         Record(step.first, step.second);
      }
      std::string text = log.Text();
      if (c.logged.empty()) {
         EXPECT_FALSE(Logged(text, "PropertyJournal", "error", "invalid operations")) << text;
      } else {
         EXPECT_TRUE(Logged(text, "PropertyJournal", "error", c.logged)) << text;
      }
      // The recorded state is checked for the cases with an error too. For REMOVE followed by a
      // change below, the client still learns that the element is gone.
      EXPECT_EQ(c.seen, Ask(journal.Get(), since, watched).changes);
   }
}

TEST_F(PropertyJournalTest, MayHaveChangedSinceAVersion)
{
   Start({"config", "name"});
   // With nothing recorded there is nothing to rule a change out with, so the answer is true.
   EXPECT_TRUE(journal->MayHaveChanged(journal->GetVersion(), {"name"})) << "empty journal";
   int64_t since = journal->GetVersion();
   Record("config.name", ASSIGN);
   Record(DISK_A, ADD);
   // One past the last complete version, which is the number the journal logs as cur below.
   int64_t current = journal->GetVersion() + 1;

   struct Case {
      const char* name;
      int64_t since;
      PropertyPathSet paths;
      bool expected;
   };
   // The answer may be true without cause but must not be false when something changed. After a
   // change of "config.name", its sibling "config.hardware" is reported as well, as both belong to
   // one property, while "name" and "tags" are not. From current - 1 the journal knows that
   // nothing followed and says false. From current itself it says true, even for the untouched
   // "tags".
   const Case cases[] = {
      {"since 0", 0, {"tags"}, true},
      {"a watched path changed", since, {"config.name"}, true},
      {"a path below a watched one changed", since, {"config"}, true},
      {"a prefix of a watched path changed", since, {"config.name.first"}, true},
      {"only other paths changed", since, {"name", "tags"}, false},
      {"a sibling changed", since, {"config.hardware"}, true},
      {"nothing since", current - 1, {"config", "disks"}, false},
      {"the current version", current, {"tags"}, true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, journal->MayHaveChanged(c.since, c.paths)) << c.name;
   }

   // Raised only now, so the table's queries above leave no trivia in the captured text. Both
   // kinds of unusable version are checked through their records: one beyond cur is a warning, one
   // equal to cur just a trivia message.
   TraceLoggers trace;
   OvoTest::CapturedLog log;
   EXPECT_TRUE(journal->MayHaveChanged(current + 5, {"tags"}));
   EXPECT_TRUE(Logged(log.Text(), "PropertyJournal", "warning",
                      "Possible moId reuse: (base" + std::to_string(current + 5) + ", cur" +
                         std::to_string(current) + ")"))
      << log.Text();
   EXPECT_TRUE(journal->MayHaveChanged(current, {"tags"}));
   EXPECT_TRUE(Logged(log.Text(), "PropertyJournal", "trivia",
                      "base == cur; return TRUE: (base" + std::to_string(current) + ", cur" +
                         std::to_string(current) + ")"))
      << log.Text();
}

// The journal records only the property of a change made this way.
TEST_F(PropertyJournalTest, RecordOpRecordsThePropertyWithoutNotifying)
{
   // RecordOp takes the op before the path, the reverse of RecordAndNotifyChange. It still drops
   // the stored value of the property, since that value is stale either way.
   Start({"config"});
   int64_t since = Ask(journal.Get(), 0, watched).version;
   journal->SetStoredValue(PathTestSupport::MachineProperty("config"), Stored(PathTestSupport::MakeConfig()));
   // Closes the current version, so the change falls into one that the client at since has not
   // seen.
   journal->GetVersion();
   journal->RecordOp(ASSIGN, "config.name");
   EXPECT_EQ(0, listener->changedCalls);
   // Asked with partial set, so "config" in place of "config.name" shows that the finer path
   // wasn't kept, not that the query hid it.
   EXPECT_EQ("config=ASSIGN", Ask(journal.Get(), since, watched, true).changes);
   EXPECT_FALSE(journal->GetStoredValue(PathTestSupport::MachineProperty("config")).valid);
}

// --- Bounds ---

// Distinct element keys of one property never leave more paths than the
// prune threshold: the array's subtree is consolidated into its own entry.
TEST_F(PropertyJournalTest, ManyElementKeysStayBoundedByPruning)
{
   // The first key files three paths: "disks", its element and "disks.length". Each later key adds
   // one, so key i leaves i + 3 until i = 1021 reaches 1024. One key more exceeds the threshold,
   // and the subtree shrinks to the single entry "disks".
   Start({"disks", "name"});
   int64_t oldest = Ask(journal.Get(), 0, watched).version;
   int64_t most = 0;
   for (int32_t i = 0; i < 100000; ++i) {
      journal->GetVersion();
      journal->RecordAndNotifyChange("disks[\"k" + std::to_string(i) + "\"]", ADD);
      int64_t paths = JournalPaths(journal.Get());
      most = std::max(most, paths);
      ASSERT_LE(paths, 1024) << "after key " << i;
   }
   // Reaching exactly 1024 shows that pruning sets in above the threshold, not at it.
   EXPECT_EQ(1024, most);
   // A coarser answer, never a missed one.
   EXPECT_EQ("disks=ASSIGN", Ask(journal.Get(), oldest, watched, true).changes);
   // Pruning coarsens old history only. A client that is up to date at this point still gets the
   // single element that changes next.
   int64_t last = journal->GetVersion();
   journal->RecordAndNotifyChange("disks[\"last\"]", ADD);
   EXPECT_EQ("disks[\"last\"]=ADD", Ask(journal.Get(), last, watched, true).changes);
}

TEST_F(PropertyJournalTest, PruningConsolidatesTheOldestSubtreeFirst)
{
   // With a threshold of 4, "name" leaves 1 path and k0 brings it to 4, which is still allowed.
   // Key k1 makes 5 and starts the pruning inside that call.
   Start({"disks", "name"}, MakeJournal("m-1", 8192, 4));
   int64_t since = Ask(journal.Get(), 0, watched).version;
   TraceLoggers trace;
   OvoTest::CapturedLog log;
   Record("name", ASSIGN);
   Record("disks[\"k0\"]", ADD);
   Record("disks[\"k1\"]", ADD);
   // "name" was recorded before "disks": consolidating it gains nothing, so
   // "disks" goes next.
   EXPECT_EQ(2, JournalPaths(journal.Get()));
   // Each PRUNE record gives the number of paths before and after one consolidation, then the
   // property with the version of its last change. Its first change is in version 2, k0 in 3 and
   // k1 in 4, hence (name, 2) and (disks, 4).
   std::string text = log.Text();
   EXPECT_TRUE(Logged(text, "PropertyJournal", "trivia", "PRUNE(in_cur4, _journal.size:=5->5); consolidated (name, 2)"))
      << text;
   EXPECT_TRUE(
      Logged(text, "PropertyJournal", "trivia", "PRUNE(in_cur4, _journal.size:=5->2); consolidated (disks, 4)"))
      << text;
   // Asked with partial set, yet "disks" comes back whole, because its elements no longer have
   // entries of their own.
   EXPECT_EQ("disks=ASSIGN, name=ASSIGN", Ask(journal.Get(), since, watched, true).changes);
}

// More properties than the threshold: the journal empties itself, and
// prunes again later without stumbling over what it forgot.
TEST_F(PropertyJournalTest, PruningThatCannotConsolidateEnoughEmptiesTheJournal)
{
   // Three plain properties exceed a threshold of 2, and none has a subtree to fold away.
   // Consolidation leaves 3 paths, so the journal drops them all.
   Start({"config", "name", "tags", "info"}, MakeJournal("m-1", 8192, 2));
   int64_t since = Ask(journal.Get(), 0, watched).version;
   TraceLoggers trace;
   OvoTest::CapturedLog log;
   for (const char* property : {"config", "name", "tags"}) {
      Record(property, ASSIGN);
   }
   EXPECT_EQ(0, JournalPaths(journal.Get()));
   EXPECT_TRUE(Logged(log.Text(), "PropertyJournal", "trivia", "PRUNE(in_cur4, _journal.size:=3->0)")) << log.Text();
   // A version from between the two rounds. "info", "name" and "tags" make three paths again and
   // empty the journal a second time, so this client also has to read everything, including
   // "config", which didn't change after it.
   int64_t between = journal->GetVersion();
   for (const char* property : {"info", "name", "tags", "info"}) {
      Record(property, ASSIGN);
   }
   const std::string everything =
      "config=INDIRECT_CHANGE, info=INDIRECT_CHANGE, name=INDIRECT_CHANGE, tags=INDIRECT_CHANGE";
   EXPECT_EQ(everything, Ask(journal.Get(), since, watched).changes);
   EXPECT_EQ(everything, Ask(journal.Get(), between, watched).changes);
}

// An invalidation keeps no consolidation point of what it forgot, so
// pruning after it finds every point's entry.
TEST_F(PropertyJournalTest, PruningAfterAnInvalidation)
{
   // "name" is recorded and then forgotten, so pruning must not come across it again. With a
   // threshold of 3, k0 leaves exactly 3 paths, k1 folds them into "disks", k2 builds up to 3
   // again and k3 folds once more.
   Start({"disks", "name"}, MakeJournal("m-1", 8192, 3));
   Record("name", ASSIGN);
   journal->RecordInvalidate();
   int64_t since = journal->GetVersion();
   for (int32_t i = 0; i < 5; ++i) {
      Record("disks[\"k" + std::to_string(i) + "\"]", ADD);
   }
   EXPECT_LE(JournalPaths(journal.Get()), 3);
   EXPECT_EQ("disks=ASSIGN", Ask(journal.Get(), since, watched, true).changes);
}

// With pruning set above it, "propertyCollector/journalMaxChange" paths
// clear the journal and the version moves on.
TEST_F(PropertyJournalTest, UnboundedGrowthClearsTheJournal)
{
   TypeOpsTest::SetAppConfig(
      "<ConfigRoot><propertyCollector><journalNumPruneThreshold>100000</journalNumPruneThreshold>"
      "</propertyCollector></ConfigRoot>");
   // The settings object reads the configuration when it is made. The configuration can then be
   // put back at once, so that later tests see the defaults, and the object keeps what it read, as
   // the checks below confirm.
   Ref<PropertyJournalSetting> settings(new PropertyJournalSetting());
   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   // These stop the test on failure because the loop below depends on both numbers: with a lower
   // prune threshold it would never reach 8192 paths.
   ASSERT_EQ(8192, settings->GetMaxChange());
   ASSERT_EQ(100000, settings->GetNumPruneThreshold());

   Start({"disks", "name"},
         Ref<PropertyJournalImpl>(new PropertyJournalImpl(PathTestSupport::MachineRef("m-1").Get(), settings.Get())));
   int64_t since = Ask(journal.Get(), 0, watched).version;
   int32_t key = 0;
   // The elements are assigned, not added, so no "disks.length" is filed. Key i leaves i + 2
   // paths, "disks" and i + 1 elements, and 8192 is reached with key 8190, after which the counter
   // stands at 8191.
   for (; JournalPaths(journal.Get()) < 8192; ++key) {
      Record("disks[\"k" + std::to_string(key) + "\"]", ASSIGN);
   }
   EXPECT_EQ(8191, key);
   int64_t before = journal->GetVersion();
   {
      // The logging is raised for this one call only; the thousands of changes before it would
      // otherwise flood the captured text.
      TraceLoggers trace;
      OvoTest::CapturedLog log;
      journal->RecordAndNotifyChange("disks[\"k8191\"]", ASSIGN);
      EXPECT_TRUE(Logged(log.Text(), "PropertyJournal", "trivia",
                         "Clearing journal: Unbounded growth detected during RecordOp: ASSIGN, disks[\"k8191\"]"))
         << log.Text();
   }
   EXPECT_EQ(0, JournalPaths(journal.Get()));
   // The change takes one step of the version, as any change after a read does, and the clear
   // takes a second.
   EXPECT_EQ(before + 2, journal->GetVersion());
   EXPECT_EQ("disks=INDIRECT_CHANGE, name=INDIRECT_CHANGE", Ask(journal.Get(), since, watched).changes);
   // Every client from before the clear reads everything, also once the
   // journal holds something again.
   Record("name", ASSIGN);
   EXPECT_EQ("disks=INDIRECT_CHANGE, name=INDIRECT_CHANGE", Ask(journal.Get(), before, watched).changes);
}

// --- Notification ---

TEST_F(PropertyJournalTest, InterestFollowsTheFirstComponent)
{
   // Interest is coarser than an answer: a listener for "config.name" is also called when
   // "config.hardware" changes, because both begin with "config". A listener learns that asking is
   // worthwhile, and GetChanges says what really changed.
   struct Case {
      PropertyPathSet watched;
      std::string changed;
      bool notified;
   };
   const Case cases[] = {
      {{"config.name"}, "config.hardware", true},
      {{"config"}, "config.name", true},
      {{"config.name"}, "config", true},
      {{"name"}, "config", false},
      {{"tags"}, "name", false},
      {{"disks.length"}, DISK_A, true},
      // "disks2" sorts between "disks" and its elements.
      {{"disks2", "disks[\"b\"]"}, DISK_A, true},
      {{"disks2"}, DISK_A, false},
      {{"disks", "tags"}, "tags", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.changed);
      Start(c.watched);
      // One change on a fresh journal, so the count must be exactly 1 or 0, even if several
      // watched paths fit the change.
      journal->RecordAndNotifyChange(c.changed, ASSIGN);
      EXPECT_EQ(c.notified ? 1 : 0, listener->changedCalls);
      EXPECT_EQ(0, listener->unexpectedCalls);
   }
}

TEST_F(PropertyJournalTest, AFlushNotifiesEachInterestedListenerOnce)
{
   Start({"config.name"});
   // Registered by address, so each set is a named variable that lives until the end of the test.
   PropertyPathSet disksOnly = {"disks"};
   PropertyPathSet nameOnly = {"name"};
   Ref<RecordingListener> disks(new RecordingListener(journal.Get()));
   Ref<RecordingListener> name(new RecordingListener(journal.Get()));
   journal->AddListener(disks.Get(), &disksOnly);
   journal->AddListener(name.Get(), &nameOnly);
   int64_t since = journal->GetVersion();

   // Two changes below "config" and two below "disks" are flushed together. Calling once per
   // change would give counts of 2.
   PropertyChangeMap changes;
   changes.Apply("config.hardware.numCPU", ASSIGN);
   changes.Apply("config.name", ASSIGN);
   changes.Apply(DISK_A, ADD);
   changes.Apply("disks[\"b\"]", REMOVE);
   journal->FlushChanges(changes, nullptr);
   EXPECT_EQ(1, listener->changedCalls);
   EXPECT_EQ(1, disks->changedCalls);
   EXPECT_EQ(0, name->changedCalls);
   for (RecordingListener* each : {listener.Get(), disks.Get(), name.Get()}) {
      EXPECT_EQ(0, each->unexpectedCalls);
   }
   EXPECT_EQ("config.name=ASSIGN", Ask(journal.Get(), since, watched).changes);
   EXPECT_EQ(std::string(DISK_A) + "=ADD, disks[\"b\"]=REMOVE", Ask(journal.Get(), since, disksOnly, true).changes);

   // A removed listener hears no more; the others' clients still see the change.
   PropertyChangeMap other;
   other.Apply("tags", ASSIGN);
   journal->RemoveListener(name.Get());
   // None of the two remaining listeners watches "tags", and the change is still recorded.
   // Recording depends on there being a listener at all, not on one being interested.
   int64_t later = journal->GetVersion();
   journal->FlushChanges(other, nullptr);
   EXPECT_EQ(0, name->changedCalls);
   EXPECT_EQ("tags=ASSIGN", Ask(journal.Get(), later, {"tags"}).changes);
   EXPECT_EQ(2, Stats(journal.Get())["/PropertyJournal/Listeners"]);
}

TEST_F(PropertyJournalTest, ListenersComeAndGo)
{
   // Watches "name" at first, so the change of "config" below must not reach it. After the second
   // registration it is the other way round.
   Start({"name"});
   journal->RecordAndNotifyChange("config", ASSIGN);
   EXPECT_EQ(0, listener->changedCalls);
   // A second registration replaces the path set.
   PropertyPathSet config = {"config"};
   journal->AddListener(listener.Get(), &config);
   EXPECT_EQ(1, Stats(journal.Get())["/PropertyJournal/Listeners"]);
   journal->RecordAndNotifyChange("config", ASSIGN);
   journal->RecordAndNotifyChange("name", ASSIGN);
   EXPECT_EQ(1, listener->changedCalls);

   Ref<RecordingListener> other(new RecordingListener(journal.Get()));
   // Joins after "name" was last changed, and the next change comes after the destruction, so its
   // changedCalls must stay 0.
   journal->AddListener(other.Get(), &watched);
   // Tells each listener once and lets go of them, so the journal takes further changes without
   // calling anyone.
   journal->NotifyDestroyed();
   EXPECT_EQ(1, listener->destroyedCalls);
   EXPECT_EQ(1, other->destroyedCalls);
   EXPECT_EQ(0, listener->unexpectedCalls + other->unexpectedCalls);
   EXPECT_EQ(0, Stats(journal.Get())["/PropertyJournal/Listeners"]);
   journal->RecordAndNotifyChange("name", ASSIGN);
   EXPECT_EQ(1, listener->changedCalls);
   EXPECT_EQ(0, other->changedCalls);
   // The journal let go of them.
   EXPECT_EQ(1, listener->GetRefCount());
   EXPECT_EQ(1, other->GetRefCount());
}

// A malformed path fails before anyone hears of it or anything is kept.
TEST_F(PropertyJournalTest, MalformedPathsChangeNothing)
{
   // The valid parts of the bad paths, "config" and "disks", are watched, so a notification sent
   // before the path was checked would show up in the count.
   Start({"config", "disks"});
   int64_t since = Ask(journal.Get(), 0, watched).version;
   const std::vector<std::function<void()>> calls = {
      [&] { journal->RecordAndNotifyChange("config.", ASSIGN); },
      [&] { journal->RecordAndNotifyChange("disks[\"a\"", ADD); },
      [&] {
         PropertyChangeMap changes;
         changes.Apply("config.name", ASSIGN);
         // Put in with emplace because Apply would already throw on this path. The well-formed
         // "config.name" sorts before it, so the flush has to check the whole map before it
         // records anything; otherwise one path would be left behind.
         changes.emplace("disks[1", ADD);
         journal->FlushChanges(changes, nullptr);
      },
   };
   for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_THROW(calls[i](), InvalidProperty::Exception) << i;
   }
   EXPECT_EQ(0, listener->changedCalls);
   EXPECT_EQ(0, JournalPaths(journal.Get()));
   EXPECT_EQ(since, Ask(journal.Get(), since, watched).version);
}

// --- Stored values ---

TEST_F(PropertyJournalTest, ChangesDropOrReplaceStoredValues)
{
   // Before each change the journal holds "config", "name" = "old" and a fault for "tags". kept
   // lists what is still valid afterwards: a change drops the value of the property it belongs to
   // unless a new value comes with it.
   struct Case {
      const char* name;
      std::function<void(PropertyJournalImpl*)> change;
      std::set<std::string> kept;  // of "config", "name", "tags"
      std::string nameValue;       // the stored name afterwards, when kept
   };
   // Both paths lie below "config", so a single property is affected and the values of the others
   // have to survive.
   const auto flushConfig = [](PropertyJournalImpl* journal, const PropertyJournal::IndexedValues* values) {
      PropertyChangeMap changes;
      changes.Apply("config.name", ASSIGN);
      changes.Apply("config.hardware", ASSIGN);
      journal->FlushChanges(changes, values);
   };
   const Case cases[] = {
      {"flush without values", [&](PropertyJournalImpl* j) { flushConfig(j, nullptr); }, {"name", "tags"}, "old"},
      {"flush with values",
       [&](PropertyJournalImpl* j) {
          // "name" isn't among the flushed changes, yet its new value is taken over too. The
          // values are stored by index, whether or not their property changed.
          PropertyJournal::IndexedValues values = {
             {PropertyIndex("config"), Stored(PathTestSupport::MakeConfig())},
             {PropertyIndex("name"), Stored(Plexo::BoxValue(std::string("new")))},
          };
          flushConfig(j, &values);
       },
       {"config", "name", "tags"}, "new"},
      {"record and notify", [](PropertyJournalImpl* j) { j->RecordAndNotifyChange("name", ASSIGN); },
       {"config", "tags"}, ""},
      {"record", [](PropertyJournalImpl* j) { j->RecordOp(ASSIGN, "tags"); }, {"config", "name"}, "old"},
      {"invalidate", [](PropertyJournalImpl* j) { j->RecordInvalidate(); }, {}, ""},
      {"update values",
       [](PropertyJournalImpl* j) {
          j->UpdateValues({{PropertyIndex("name"), Stored(Plexo::BoxValue(std::string("updated")))}});
       },
       {"config", "name", "tags"}, "updated"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Start({"config", "name", "tags"});
      journal->SetStoredValue(PathTestSupport::MachineProperty("config"), Stored(PathTestSupport::MakeConfig()));
      journal->SetStoredValue(PathTestSupport::MachineProperty("name"), Stored(Plexo::BoxValue(std::string("old"))));
      // A fault is kept like any other value, and isFault must survive changes to other
      // properties.
      PropertyJournal::StoredValue fault = Stored(Plexo::BoxValue(std::string("fault")));
      fault.isFault = true;
      journal->SetStoredValue(PathTestSupport::MachineProperty("tags"), fault);
      c.change(journal.Get());
      auto stored = [&](const char* property) {
         return journal->GetStoredValue(PathTestSupport::MachineProperty(property));
      };
      for (const char* property : {"config", "name", "tags"}) {
         EXPECT_EQ(c.kept.count(property) == 1, stored(property).valid) << property;
      }
      if (c.kept.count("name") == 1) {
         EXPECT_EQ("string:" + c.nameValue, PathTestSupport::Describe(stored("name").value.Get()));
      }
      if (c.kept.count("tags") == 1) {
         EXPECT_TRUE(stored("tags").isFault);
      }
   }
}

TEST_F(PropertyJournalTest, ChangedPropertiesBringTheirStoredValues)
{
   // "config.name" and "config.hardware" share the slot of "config", as values are kept per
   // property and not per path.
   Start({"config.name", "config.hardware", "name", "tags"});
   journal->SetStoredValue(PathTestSupport::MachineProperty("config"), Stored(PathTestSupport::MakeConfig()));
   journal->SetStoredValue(PathTestSupport::MachineProperty("tags"), Stored(Plexo::BoxValue(std::string("t"))));
   const size_t config = static_cast<size_t>(PropertyIndex("config"));
   const size_t name = static_cast<size_t>(PropertyIndex("name"));
   const size_t tags = static_cast<size_t>(PropertyIndex("tags"));

   Answer first = Ask(journal.Get(), 0, watched);
   EXPECT_TRUE(first.values[config].valid);
   EXPECT_TRUE(first.values[tags].valid);
   EXPECT_FALSE(first.values[name].valid) << "nothing stored";

   journal->GetVersion();
   PropertyJournal::IndexedValues values = {{static_cast<int32_t>(name), Stored(Plexo::BoxValue(std::string("n")))}};
   PropertyChangeMap changes;
   changes.Apply("name", ASSIGN);
   journal->FlushChanges(changes, &values);
   // A later answer delivers values only for the properties it reports as changed. The slots of
   // "config" and "tags" stay invalid although the journal still holds both values.
   Answer next = Ask(journal.Get(), first.version, watched);
   EXPECT_EQ("name=ASSIGN", next.changes);
   EXPECT_TRUE(next.values[name].valid);
   EXPECT_FALSE(next.values[config].valid);
   EXPECT_FALSE(next.values[tags].valid);

   // Copies by path set, with no version involved. "config.name" brings the value of the whole
   // "config", while "name" is stored but not asked for, so its slot stays invalid.
   PropertyJournal::StoredValues copied(PropertyCount());
   journal->CopyStoredValues({"config.name", "tags", "info"}, copied);
   EXPECT_TRUE(copied[config].valid);
   EXPECT_TRUE(copied[tags].valid);
   EXPECT_FALSE(copied[name].valid);
}

// --- The change map ---

TEST_F(PropertyJournalTest, ChangeMapRules)
{
   // The change map merges while changes are applied, before a journal is involved, and so needs
   // the same rules for ops on one path as the journal's answers.
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, int32_t>> applied;
      std::string expected;
   };
   const std::string disk = DISK_A;
   // Entries are in byte order, where '.' comes before digits, digits before capitals and those
   // before '['. Hence "disks.length" precedes disks["a"], and "config.disks2" and "config.disksX"
   // fall between "config.disks" and its elements. Applying "config.disks" must skip these two and
   // still remove the element beyond them, so a search that stops at the first stranger would miss
   // it.
   const Case cases[] = {
      {"an ancestor is present", {{"config", ASSIGN}, {"config.name", ASSIGN}}, "config=ASSIGN"},
      {"a new path replaces those below it",
       {{"config.name", ASSIGN}, {"config.hardware.numCPU", ASSIGN}, {"name", ASSIGN}, {"config", ASSIGN}},
       "config=ASSIGN, name=ASSIGN"},
      {"add then remove", {{disk, ADD}, {disk, REMOVE}}, ""},
      {"remove then add", {{disk, REMOVE}, {disk, ADD}}, disk + "=ASSIGN"},
      {"add then assign", {{disk, ADD}, {disk, ASSIGN}}, disk + "=ADD"},
      {"add then indirect", {{disk, ADD}, {disk, INDIRECT}}, disk + "=ADD"},
      {"assign then remove", {{disk, ASSIGN}, {disk, REMOVE}}, disk + "=REMOVE"},
      {"assign then add", {{disk, ASSIGN}, {disk, ADD}}, disk + "=ADD"},
      {"remove then remove", {{disk, REMOVE}, {disk, REMOVE}}, disk + "=REMOVE"},
      {"siblings stay",
       {{"config.disks2", ASSIGN}, {"config.disks[\"a\"]", ADD}, {"config.disksX", ASSIGN}, {"config.disks", ASSIGN}},
       "config.disks=ASSIGN, config.disks2=ASSIGN, config.disksX=ASSIGN"},
      {"path order", {{"name", ASSIGN}, {disk, ADD}, {"disks.length", DERIVED}, {"config", ASSIGN}},
       "config=ASSIGN, disks.length=DERIVED_CHANGE, " + disk + "=ADD, name=ASSIGN"},
   };
   for (const Case& c : cases) {
      PropertyChangeMap changes;
      for (const auto& change : c.applied) {
         changes.Apply(change.first, change.second);
      }
      EXPECT_EQ(c.expected, Describe(changes)) << c.name;
   }
   PropertyChangeMap changes;
   changes.Apply("config", ASSIGN);
   // The empty path throws here, whereas handing it to the journal directly is fatal. A failed
   // Apply leaves the map as it was, which the last check confirms.
   for (const char* malformed : {"", "config.", "tags[", "disks[\"a\"]x"}) {
      EXPECT_THROW(changes.Apply(malformed, ASSIGN), InvalidProperty::Exception) << malformed;
   }
   EXPECT_EQ("config=ASSIGN", Describe(changes));
}

// --- Statistics and settings ---

TEST_F(PropertyJournalTest, StatisticsDescribeTheJournal)
{
   // "config.name" is assigned twice but counts one entry, because repeating the last op doesn't
   // lengthen a history. The same holds for the CHILD of "disks" and the derived change of its
   // length, while ADD and REMOVE on the element make two.
   Start({"config", DISK_A});
   int64_t since = Ask(journal.Get(), 0, watched).version;
   Record("config.name", ASSIGN);
   Record("config.name", ASSIGN);
   Record("config", ASSIGN);
   Record(DISK_A, ADD);
   Record(DISK_A, REMOVE);
   Ref<RecordingListener> other(new RecordingListener(journal.Get()));
   journal->AddListener(other.Get(), &watched);

   // config: CHILD, ASSIGN; config.name: ASSIGN; disks: CHILD; its element:
   // ADD, REMOVE; disks.length: DERIVED_CHANGE.
   const std::vector<std::pair<std::string, int64_t>> paths = {
      {"config", 2}, {"config.name", 1}, {"disks", 1}, {DISK_A, 2}, {"disks.length", 1}};
   int64_t size = 0;
   for (const auto& path : paths) {
      // A path counts its string's capacity, 16 per history entry and 48 for itself. Capacity is
      // used rather than length because a short string still occupies its built-in buffer.
      // "config", with two entries, gives its capacity + 32 + 48.
      size += static_cast<int64_t>(std::string(path.first).capacity()) + 16 * path.second + 48;
   }
   // Each changed property also has a consolidation point, which pruning works from. Paths below a
   // property have none, so two are counted here.
   for (const char* point : {"config", "disks"}) {
      size += static_cast<int64_t>(std::string(point).capacity()) + 24;
   }
   const std::map<std::string, int64_t> expected = {
      {"/PropertyJournal/NumJournalEntries", 5}, {"/PropertyJournal/TotalEntryVersions", 7},
      {"/PropertyJournal/TotalSize", size},      {"/PropertyJournal/Listeners", 2},
      {"/PropertyJournal/Overflows", 0},
   };
   // Comparing complete maps also fails on a counter that is missing or additional.
   EXPECT_EQ(expected, Stats(journal.Get()));
   // The added and removed element is still counted above but cancels out here, so the client
   // hears only of "config".
   EXPECT_EQ("config=ASSIGN", Ask(journal.Get(), since, watched).changes);
}

TEST_F(PropertyJournalTest, SettingsComeFromTheConfiguration)
{
   struct Case {
      const char* xml;
      int32_t maxChange;
      int32_t pruneThreshold;
      int32_t entryLimit;
   };
   // A setting that is absent, isn't a number, or is zero or negative falls back to its default.
   // Each is judged by itself: a limit of 4 is accepted while the other two stay at 8192 and 1024.
   const Case cases[] = {
      {"", 8192, 1024, 15},
      {"<journalMaxChange>100</journalMaxChange><journalNumPruneThreshold>10</journalNumPruneThreshold>"
       "<journalChangeEntryLimit>3</journalChangeEntryLimit>",
       100, 10, 3},
      {"<journalChangeEntryLimit>4</journalChangeEntryLimit>", 8192, 1024, 4},
      {"<journalMaxChange>many</journalMaxChange><journalChangeEntryLimit>0</journalChangeEntryLimit>"
       "<journalNumPruneThreshold>-5</journalNumPruneThreshold>",
       8192, 1024, 15},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.xml);
      TypeOpsTest::SetAppConfig(std::string("<ConfigRoot><propertyCollector>") + c.xml +
                                "</propertyCollector></ConfigRoot>");
      Ref<PropertyJournalSetting> settings(new PropertyJournalSetting());
      EXPECT_EQ(c.maxChange, settings->GetMaxChange());
      EXPECT_EQ(c.pruneThreshold, settings->GetNumPruneThreshold());
      EXPECT_EQ(c.entryLimit, settings->GetChangeEntryLimit());
   }
   // The configuration is shared by the whole process, so it is reset for the tests that follow.
   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
}

TEST_F(PropertyJournalTest, RacingFirstUsesKeepOneSettingsInstance)
{
   // Repeated because one round may pass by luck, with the threads arriving one after another.
   for (int32_t round = 0; round < 20; ++round) {
      std::atomic<PropertyJournalSetting*> slot{nullptr};
      std::atomic<int32_t> waiting{8};
      std::vector<PropertyJournalSetting*> seen(8, nullptr);
      std::vector<std::thread> threads;
      for (size_t i = 0; i < seen.size(); ++i) {
         threads.emplace_back([&, i] {
            --waiting;
            // Spins until all eight threads have counted themselves in, so that they reach the
            // empty slot as nearly together as possible.
            while (waiting.load() > 0) {
            }
            // Every thread writes its own element, and the vector isn't resized meanwhile, so this
            // needs no lock. The joins make the results visible to the main thread.
            seen[i] = PropertyJournalSetting::GetOrInstall(slot);
         });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      for (PropertyJournalSetting* each : seen) {
         EXPECT_EQ(slot.load(), each);
      }
      // The slot's reference is the only one left, so a thread that lost the race holds nothing on
      // the winner. The slot is a bare pointer, which is why the test has to release that
      // reference itself.
      EXPECT_EQ(1, slot.load()->GetRefCount());
      slot.load()->DecRef();
   }
   EXPECT_EQ(PropertyJournalSetting::Get(), PropertyJournalSetting::Get());
}

// --- Journals shared across threads ---

TEST_F(PropertyJournalTest, ThreadsRecordAndAskTogether)
{
   Start({"config", "disks", "name", "tags"});
   int64_t since = Ask(journal.Get(), 0, watched).version;
   std::atomic<bool> stop{false};
   std::vector<std::thread> threads;
   for (int32_t writer = 0; writer < 3; ++writer) {
      threads.emplace_back([&, writer] {
         for (int32_t i = 0; i < 2000; ++i) {
            // Each element is added, removed, added again...
            std::string element = "disks[\"w" + std::to_string(writer) + "-" + std::to_string(i % 50) + "\"]";
            // The op flips after every 50 changes, once all of a writer's elements had their turn:
            // 0 to 49 add, 50 to 99 remove. The writer's number is part of the key, so no other
            // thread breaks the order of ADD and REMOVE on an element.
            journal->RecordAndNotifyChange(element, (i / 50) % 2 == 0 ? ADD : REMOVE);
            if (i % 3 == 0) {
               PropertyChangeMap changes;
               changes.Apply("config.name", ASSIGN);
               changes.Apply("name", ASSIGN);
               journal->FlushChanges(changes, nullptr);
            }
         }
      });
   }
   // Each at least once: on a busy machine the writers may be done before these threads start.
   threads.emplace_back([&] {
      // Goes on from the version of its last answer, as a real client would, while the writers
      // keep changing the journal.
      int64_t version = since;
      do {
         version = Ask(journal.Get(), version, watched, true).version;
         journal->MayHaveChanged(version, watched);
         Stats(journal.Get());
      } while (!stop.load());
   });
   threads.emplace_back([&] {
      PropertyPathSet tags = {"tags"};
      do {
         // A new listener in each round comes and goes while other threads notify. It is removed
         // before its Ref ends, so listeners don't pile up in the journal.
         Ref<RecordingListener> passing(new RecordingListener(journal.Get()));
         journal->AddListener(passing.Get(), &tags);
         journal->RecordAndNotifyChange("tags", ASSIGN);
         journal->RemoveListener(passing.Get());
      } while (!stop.load());
   });
   // The writers sit at 0 to 2 and finish by themselves. The other two run until stop is set, so
   // joining them first would wait forever.
   for (size_t i = 0; i < 3; ++i) {
      threads[i].join();
   }
   stop = true;
   for (size_t i = 3; i < threads.size(); ++i) {
      threads[i].join();
   }
   EXPECT_EQ(0, listener->unexpectedCalls);
   EXPECT_GT(listener->changedCalls, 0);
   EXPECT_LE(JournalPaths(journal.Get()), 1024);
   // Asked without partial, so "disks" answers as a whole. Each element changes 40 times in
   // alternation, which can outgrow its history of 15, and element by element the result would
   // depend on the timing.
   EXPECT_EQ("config=ASSIGN, disks=ASSIGN, name=ASSIGN, tags=ASSIGN", Ask(journal.Get(), since, watched).changes);
}

// --- Broken invariants ---

class PropertyJournalDeathTest : public PropertyJournalTest {};

TEST_F(PropertyJournalDeathTest, BrokenInvariantsAreFatal)
{
   Start({"config"});
   // The calls are kept as functions, so that each runs only inside the panic check and not while
   // the table is built.
   struct Case {
      const char* name;
      std::function<void()> call;
      const char* panic;
   };
   // Misuse by the calling code is fatal here, unlike a malformed path, which throws. "bogus" is
   // well-formed but names no property of the type, and the index case uses the first number past
   // the table's end.
   const Case cases[] = {
      {"an unknown op name", [] { Plexo::GetPropertyChangeOpName(6); }, "NOT_REACHED"},
      {"a path outside the type", [&] { journal->RecordAndNotifyChange("bogus", ASSIGN); }, "ASSERT"},
      {"an empty path", [&] { journal->RecordAndNotifyChange("", ASSIGN); }, "ASSERT"},
      {"storing an invalid value",
       [&] { journal->SetStoredValue(PathTestSupport::MachineProperty("name"), PropertyJournal::StoredValue()); },
       "ASSERT"},
      {"an index outside the table",
       [&] { journal->UpdateValues({{static_cast<int32_t>(PropertyCount()), Stored(Plexo::BoxValue(1))}}); },
       "ASSERT"},
      {"a short value table",
       [&] {
          // One slot is too few for a machine's properties. The table must cover the whole type,
          // even though just "config" is watched.
          PropertyJournal::StoredValues values(1);
          journal->CopyStoredValues(watched, values);
       },
       "ASSERT"},
      {"an empty watched path",
       [&] {
          // Gives the journal something to report after version 1, so that the query has to look
          // at the watched paths and comes upon the empty one.
          Record("config", ASSIGN);
          PropertyChangeMap changes;
          PropertyJournal::StoredValues values(PropertyCount());
          journal->GetChanges(1, {""}, false, changes, values);
       },
       "ASSERT"},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(c.call(), c.panic) << c.name;
   }
}

} // namespace
