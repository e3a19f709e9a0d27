/*
 * Checks how a cluster manager writes, reads and acts on the datastore messages between a master
 * and its slaves, types 18 to 25. Helpers build the expected bytes field by field, and the payload
 * tests compare them with what the manager and the datastore write and read, without a connection.
 * The other tests run a manager as host-b, write raw messages to it over peer connections and
 * watch three things: the bytes that come back, the log, and the service calls noted by a
 * recorder. Those calls add up within a test, so the order of its cases matters.
 */
#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/notifications/DsStateChange.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/PeerListener.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterElection;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Cluster::DatastoreServiceCall;
using Lattix::Ref;

// Test-clock times are in microseconds, so 16 * kSecond is 16000000.
constexpr int64_t kSecond = 1000000;

const std::string kDs1 = "/ulmo/volumes/ds1";
// The fixtures mount ds1 and never ds9, so ds9 serves as the well-formed path that the manager
// can't find in its table.
const std::string kDs9 = "/ulmo/volumes/ds9";

template <class T>
void Put(std::string& bytes, size_t offset, const T& value)
{
   // The copy takes the host's byte order and works at unaligned offsets. The caller must have
   // sized the string for offset plus the value, since nothing grows it here.
   std::memcpy(&bytes[offset], &value, sizeof value);
}

template <class T>
T Get(const std::string& bytes, size_t offset)
{
   // Copying into a local avoids reading through a cast pointer, which would be undefined at an
   // unaligned offset. The bytes must reach offset + sizeof(T).
   T value;
   std::memcpy(&value, bytes.data() + offset, sizeof value);
   return value;
}

// One protection entry as the slaves write it; a length field left unset
// takes its string's length.
struct Entry {
   // An entry made this way has an empty path and therefore a path length of 0, which is how a
   // free slot looks in the list.
   Entry() = default;
   explicit Entry(const std::string& path) : vmPath(path) {}

   std::string vmPath;
   // An unset optional leaves both the flag and the value zero in the bytes, so "not given" stays
   // distinct from a given 0.
   std::optional<int64_t> mem;
   std::optional<int64_t> cpu;
   std::optional<int64_t> overhead;
   std::optional<int64_t> stmStart;
   std::string preferredHost;
   std::string vmFdId;
   std::optional<int32_t> agentVmType;
   // -1 stands for not given; 0 and 1 are written with their flag set.
   int8_t pmem = -1;
   // These override the written length without touching the text. With pathLength = -1, for
   // instance, the path's characters are still in place but the length field in front of them
   // holds -1.
   std::optional<int32_t> pathLength;
   std::optional<int32_t> vmFdIdLength;
   std::optional<int32_t> preferredHostLength;
};

// Builds an entry with every flag set, so a 0 passed here is written as a real value and not as an
// absent one.
Entry Full(const std::string& path, int64_t mem, int64_t cpu, int64_t overhead, int64_t stmStart,
           const std::string& preferredHost, const std::string& vmFdId, int32_t agentVmType, int8_t pmem)
{
   Entry entry(path);
   entry.mem = mem;
   entry.cpu = cpu;
   entry.overhead = overhead;
   entry.stmStart = stmStart;
   entry.preferredHost = preferredHost;
   entry.vmFdId = vmFdId;
   entry.agentVmType = agentVmType;
   entry.pmem = pmem;
   return entry;
}

std::string EntryBytes(const Entry& entry)
{
   // An entry has a fixed size of 856 bytes whatever its strings hold. It starts zeroed, so flags,
   // padding and the unused tail of each text area are 0 unless set below, which the byte-for-byte
   // comparisons depend on.
   std::string bytes(856, '\0');
   // Each number takes 16 bytes: a flag byte at the offset and the 64-bit value 8 bytes later. A
   // cpu of 200 sets byte 16 to 1 and puts 200 in bytes 24 to 31.
   const std::pair<const std::optional<int64_t>*, size_t> numbers[] = {
      {&entry.mem, 0}, {&entry.cpu, 16}, {&entry.overhead, 32}, {&entry.stmStart, 48}};
   for (const auto& number : numbers) {
      if (*number.first) {
         bytes[number.second] = 1;
         Put(bytes, number.second + 8, **number.first);
      }
   }
   // Holds a reference to the entry's string, so it must not outlive the entry; here it lives only
   // within this call.
   struct Text {
      const std::string& value;
      std::optional<int32_t> length;
      size_t offset;
   };
   // The offset is that of the 4-byte length, and the text follows it. The areas touch: the host's
   // text runs from 68 to 196, the path's from 200 to 712 and the vmFdId's from 716 to 844, which
   // allows 128, 512 and 128 characters.
   const Text texts[] = {{entry.preferredHost, entry.preferredHostLength, 64},
                         {entry.vmPath, entry.pathLength, 196},
                         {entry.vmFdId, entry.vmFdIdLength, 712}};
   for (const Text& text : texts) {
      Put(bytes, text.offset, text.length ? *text.length : static_cast<int32_t>(text.value.size()));
      // Replacing as many characters as are put in keeps the entry at 856 bytes. No terminator is
      // written, so a text that fills its area ends right where the next field begins.
      bytes.replace(text.offset + 4, text.value.size(), text.value);
   }
   // The value sits at 848 and not right after its flag, which keeps the 32-bit field aligned;
   // bytes 845 to 847 stay zero.
   if (entry.agentVmType) {
      bytes[844] = 1;
      Put(bytes, 848, *entry.agentVmType);
   }
   if (entry.pmem >= 0) {
      bytes[852] = 1;
      bytes[853] = static_cast<char>(entry.pmem);
   }
   return bytes;
}

// A type 20 payload; count and path length default to the entries' and the path's.
std::string AcquireReply(int32_t result, int32_t detail, int64_t version, const std::string& path,
                         const std::vector<Entry>& entries, std::optional<uint32_t> count = std::nullopt,
                         std::optional<uint32_t> pathLength = std::nullopt)
{
   // The header is 536 bytes: result, detail, version, a 512-byte path area from 16, then the path
   // length at 528 and the entry count at 532. Entries follow directly, so n of them make 536 + n
   // * 856 bytes, such as 1392 for one and 2248 for two.
   std::string bytes(536, '\0');
   Put(bytes, 0, result);
   Put(bytes, 4, detail);
   Put(bytes, 8, version);
   bytes.replace(16, path.size(), path);
   Put(bytes, 528, pathLength ? *pathLength : static_cast<uint32_t>(path.size()));
   // A count given by the test changes this field alone and adds no entry, which is how the cases
   // get a payload whose size disagrees with its count.
   Put(bytes, 532, count ? *count : static_cast<uint32_t>(entries.size()));
   for (const Entry& entry : entries) {
      bytes += EntryBytes(entry);
   }
   return bytes;
}

// An int32, a 512-byte path area and the path length: types 18 and 23.
std::string CodeAndPath(int32_t code, const std::string& path, std::optional<uint32_t> pathLength = std::nullopt)
{
   std::string bytes(520, '\0');
   Put(bytes, 0, code);
   // The copy stops at 512 characters so that it can't run into the length field, while the
   // default length is still that of the whole path.
   bytes.replace(4, std::min<size_t>(path.size(), 512), path.substr(0, 512));
   Put(bytes, 516, pathLength ? *pathLength : static_cast<uint32_t>(path.size()));
   return bytes;
}

std::string AcquireRequest(int32_t instanceId, bool remote, bool retry, const std::string& path,
                           std::optional<uint32_t> pathLength = std::nullopt)
{
   // The path area starts unaligned at 6, right behind the two flag bytes, and runs to the length
   // at 520. It is therefore 514 bytes wide, although the longest path tested is 512.
   std::string bytes(524, '\0');
   Put(bytes, 0, instanceId);
   bytes[4] = remote ? 1 : 0;
   bytes[5] = retry ? 1 : 0;
   bytes.replace(6, std::min<size_t>(path.size(), 514), path.substr(0, 514));
   Put(bytes, 520, pathLength ? *pathLength : static_cast<uint32_t>(path.size()));
   return bytes;
}

// The failure form of type 20 as the slave answers.
std::string FailedAcquire(int32_t result, const std::string& path)
{
   // Detail, version and count are 0, so the payload is the bare 536-byte header, with the path
   // telling the master which datastore the failure is about.
   return MessageBytes(20, AcquireReply(result, 0, 0, path, {}));
}

std::string Prefixed(const std::string& text)
{
   // The length in characters comes first, then one space and the text, so ds1 becomes "17
   // /ulmo/volumes/ds1". A reader can thus take a path that itself contains spaces.
   return std::to_string(text.size()) + " " + text;
}

std::string HeartbeatReply(bool success, int32_t code, const std::string& text)
{
   // The 12-byte header has the success flag at 0, the code at 4 and the text's length at 8. The
   // text follows without padding, so this payload varies in size, unlike the fixed path areas of
   // types 18, 19 and 23.
   std::string bytes(12, '\0');
   bytes[0] = success ? 1 : 0;
   Put(bytes, 4, code);
   Put(bytes, 8, static_cast<uint32_t>(text.size()));
   return bytes + text;
}

std::string Payload(const Ref<MsgLib::Msg>& message)
{
   // The explicit length keeps zero bytes inside the payload, which a plain C string would cut at.
   // Framing it again with MessageBytes lets one comparison cover the type as well as the data.
   return MessageBytes(message->GetType(), std::string(message->GetData(), message->GetDataLength()));
}

// These tests call the static makers and readers directly, so they need the process set up but no
// manager, election or connection.
class DatastoreMessagePayloads : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }

   // The cases look for log lines, hence the cluster logger's raised level alongside a log whose
   // text can be read.
   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log_;
};

TEST_F(DatastoreMessagePayloads, TheMasterAndSlaveRequestsAreWrittenByteForByte)
{
   // 512 characters is the greatest path length the makers take; the panic check at the end of
   // this test goes one past it.
   const std::string longest(512, 'p');
   struct Case {
      const char* what;
      Ref<MsgLib::Msg> message;
      std::string bytes;
   };
   // The expected side comes from the helpers above, so the layout is stated independently of the
   // code under test. A protection change without records ends right after its flag, with no
   // trailing space.
   const Case cases[] = {
      {"acquire", ClusterManagerImpl::MakeAcquireDatastoreMsg(7, true, false, kDs1),
       MessageBytes(19, AcquireRequest(7, true, false, kDs1))},
      {"acquire on the retry queue, the longest path", ClusterManagerImpl::MakeAcquireDatastoreMsg(-3, false, true, longest),
       MessageBytes(19, AcquireRequest(-3, false, true, longest))},
      {"lost lock", ClusterManagerImpl::MakeLostLockMsg(5, kDs1), MessageBytes(23, CodeAndPath(5, kDs1))},
      {"lost lock, the longest path", ClusterManagerImpl::MakeLostLockMsg(-1, longest),
       MessageBytes(23, CodeAndPath(-1, longest))},
      {"protection change", ClusterManagerImpl::MakeProtectionChangeMsg(kDs1, true, "2 a b"),
       MessageBytes(21, Prefixed(kDs1) + " 1 2 a b")},
      {"protection change without records", ClusterManagerImpl::MakeProtectionChangeMsg(kDs1, false, ""),
       MessageBytes(21, Prefixed(kDs1) + " 0")},
      {"heartbeat read", ClusterManagerImpl::MakeReadHBMsg(kDs1, false, "1 host-a 42"),
       MessageBytes(24, Prefixed(kDs1) + " 0 1 host-a 42")},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.bytes, Payload(c.message));
   }
   // A path of 513 characters must stop the maker, as it would not fit the 512-byte area.
   OVO_EXPECT_PANIC(ClusterManagerImpl::MakeLostLockMsg(0, longest + "q"), "ASSERT");
}

TEST_F(DatastoreMessagePayloads, TheDatastoresReleaseAndProtectedListReadBackAsWritten)
{
   std::vector<char> released;
   ASSERT_TRUE(ClusterDatastore::BuildReleasedPayload(42, kDs1, released));
   // A release has the same layout as a lost lock: a code, the path area and the path's length.
   EXPECT_EQ(CodeAndPath(42, kDs1), std::string(released.begin(), released.end()));

   Ref<ClusterDatastore::ProtectedListInfo> list(new ClusterDatastore::ProtectedListInfo());
   list->protectionListVersion = 12;
   Ref<ClusterDatastore::VmProtectionState> full(new ClusterDatastore::VmProtectionState());
   full->isProtected = true;
   full->memReservation = 100;
   full->cpuReservation = 200;
   full->staticMemOverhead = 300;
   full->stmStartTimeUSecs = 4000;
   full->stmVMFailoverPreferredHostId = std::string("host-c");
   full->vmFdId = std::string("fd-9");
   full->agentVmType = 2;
   full->pmemFailoverEnabled = 1;
   Ref<ClusterDatastore::VmProtectionState> bare(new ClusterDatastore::VmProtectionState());
   bare->isProtected = true;
   // Slot 1 is null to show that a free slot keeps its place in the payload. Leaving it out would
   // shift the later VMs to other indexes.
   list->slots = {full, nullptr, bare};
   const std::string vm1 = kDs1 + "/vm1/vm1.cfg";
   const std::string vm2 = kDs1 + "/vm2/vm2.cfg";
   // A slot's state holds no path of its own; this map supplies it. The writer has to find vm2 for
   // slot 2 and write an empty path for slot 1, which has no key here.
   list->pathToIndex = {{vm1, 0}, {vm2, 2}};
   const std::vector<char> written = ClusterDatastore::BuildProtectedListPayload(kDs1, *list);
   const std::string bytes(written.begin(), written.end());
   EXPECT_EQ(AcquireReply(0, 0, 12, kDs1, {Full(vm1, 100, 200, 300, 4000, "host-c", "fd-9", 2, 1), Entry(), Entry(vm2)}),
             bytes);

   // The same bytes then go through the master's reader, so that the slave's writer and the
   // master's reader are held to one format and the round trip gives back version, map and free
   // slot.
   ClusterManagerImpl::AcquireReply reply;
   ASSERT_TRUE(ClusterManagerImpl::ReadAcquireDatastoreReply(bytes.data(), static_cast<uint32_t>(bytes.size()), reply));
   ASSERT_TRUE(reply.list);
   EXPECT_EQ(12, reply.list->protectionListVersion);
   EXPECT_EQ(list->pathToIndex, reply.list->pathToIndex);
   ASSERT_EQ(3u, reply.list->slots.size());
   EXPECT_FALSE(reply.list->slots[1]);
   const ClusterDatastore::VmProtectionState& first = *reply.list->slots[0];
   EXPECT_EQ(100, first.memReservation.GetValue());
   EXPECT_EQ("host-c", first.stmVMFailoverPreferredHostId.GetValue());
   EXPECT_EQ(1, first.pmemFailoverEnabled);
}

TEST_F(DatastoreMessagePayloads, AnAcquireReplyIsTakenOnlyWithSoundLengthsAndKeepsTheFirstOfADuplicate)
{
   const Entry vm1 = Full(kDs1 + "/vm1/vm1.cfg", 100, 200, 300, 4000, "host-c", "fd-9", 2, 1);
   const Entry vm2(kDs1 + "/vm2/vm2.cfg");
   const Entry freeSlot;
   Entry negative = vm2;
   negative.pathLength = -1;
   Entry longPath = vm2;
   longPath.pathLength = 513;
   Entry longFdId = vm2;
   longFdId.vmFdIdLength = 129;
   Entry longHost = vm2;
   longHost.preferredHostLength = 129;
   Entry negativeHost = vm2;
   negativeHost.preferredHostLength = -1;
   // The path comes to exactly 512 characters: 17 for ds1, 1 for the slash and 494 for the rest.
   // With both ids at 128, this entry has each text at the greatest length that is accepted.
   Entry widest(kDs1 + "/" + std::string(512 - kDs1.size() - 1, 'w'));
   widest.preferredHost = std::string(128, 'h');
   widest.vmFdId = std::string(128, 'f');
   const Entry elsewhere("/ulmo/volumes/ds2/vm3/vm3.cfg");
   // Its first 17 characters are those of ds1 but an x follows where a slash must stand, so a mere
   // prefix comparison would wrongly take it.
   const Entry prefixOnly("/ulmo/volumes/ds1x/vm4/vm4.cfg");
   // The datastore's path and a slash with nothing behind it names no VM.
   const Entry rootOnly(kDs1 + "/");
   // The path length is 0, so the slot counts as free and these two lengths, which would be
   // refused in a used entry, must not spoil the reply.
   Entry freeWithJunk;
   freeWithJunk.vmFdIdLength = 200;
   freeWithJunk.preferredHostLength = -1;

   struct Case {
      const char* what;
      std::string payload;
      bool taken;
      // Of a taken reply with result 0: the VM path of each slot, empty: free.
      std::vector<std::string> slots;
      std::string line;
   };
   // The size must match the count even for a failure, yet a failure's entries aren't looked at:
   // the one with result 3 carries two bad entries and is still taken. Size is checked without
   // overflow: 2508741 entries need 2147482832 bytes, which still fits a signed 32-bit number,
   // while one more would need 2147483688 and is refused as a bad count. A repeated or foreign VM
   // costs only its own slot, whereas one bad length refuses the whole reply.
   const Case cases[] = {
      {"free slots stay free", AcquireReply(0, 0, 9, kDs1, {vm1, freeSlot, vm2}), true,
       {vm1.vmPath, "", vm2.vmPath}, "AddProtectedListEntry: Protected VM " + vm1.vmPath + " in slot 0: mem=100 "
       "cpu=200 overhead=300 vmFdId=fd-9 stmVMFailoverPreferredHostId=host-c stmStartTimeUSecs=4000 agentVmType=2 "
       "pmemFailoverEnabled=1"},
      {"unset values show as -1", AcquireReply(0, 0, 9, kDs1, {vm2}), true, {vm2.vmPath},
       "in slot 0: mem=-1 cpu=-1 overhead=-1 vmFdId= stmVMFailoverPreferredHostId= stmStartTimeUSecs=-1 "
       "agentVmType=-1 pmemFailoverEnabled=-1"},
      {"a free slot's other fields are not read", AcquireReply(0, 0, 9, kDs1, {freeWithJunk, vm2}), true,
       {"", vm2.vmPath}, "Protected VM " + vm2.vmPath + " in slot 1"},
      {"a VM twice: the first kept", AcquireReply(0, 0, 9, kDs1, {vm2, vm1, vm2}), true, {vm2.vmPath, vm1.vmPath, ""},
       "Duplicate VM " + vm2.vmPath + " in protected list file"},
      {"no slots", AcquireReply(0, 0, 9, kDs1, {}), true, {}, "ProcessAcquireDatastoreReply: path " + kDs1},
      {"the widest strings", AcquireReply(0, 0, 9, kDs1, {widest}), true, {widest.vmPath}, "in slot 0"},
      {"a VM of another datastore: skipped", AcquireReply(0, 0, 9, kDs1, {elsewhere, vm2}), true, {"", vm2.vmPath},
       "Protected VM " + elsewhere.vmPath + " in slot 0 is not on datastore " + kDs1 + " - skipped"},
      {"a datastore named alike: skipped", AcquireReply(0, 0, 9, kDs1, {prefixOnly}), true, {""},
       "Protected VM " + prefixOnly.vmPath + " in slot 0 is not on datastore"},
      {"the datastore root itself: skipped", AcquireReply(0, 0, 9, kDs1, {rootOnly}), true, {""},
       "Protected VM " + rootOnly.vmPath + " in slot 0 is not on datastore"},
      {"a failure with entries: none read", AcquireReply(3, 11, 9, kDs1, {negative, longPath}), true, {},
       "ProcessAcquireDatastoreReply: path " + kDs1},
      {"a path length of 513", AcquireReply(0, 0, 9, kDs1, {}, std::nullopt, 513u), false, {},
       "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength"},
      {"a count whose size passes 2^31", AcquireReply(0, 0, 9, kDs1, {}, 2508742u), false, {},
       "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength"},
      {"the greatest count, a short payload", AcquireReply(0, 0, 9, kDs1, {}, 2508741u), false, {},
       "Size mismatch 536 != 2147482832"},
      {"one entry short", AcquireReply(0, 0, 9, kDs1, {vm1}, 2u), false, {}, "Size mismatch 1392 != 2248"},
      {"a failure one entry short", AcquireReply(2, 0, 0, kDs1, {}, 1u), false, {}, "Size mismatch 536 != 1392"},
      {"a negative path length", AcquireReply(0, 0, 9, kDs1, {vm1, negative}), false, {}, "Bad protectedList entry 1"},
      {"a path length of 513 in an entry", AcquireReply(0, 0, 9, kDs1, {longPath}), false, {},
       "Bad protectedList entry 0"},
      {"a vmFdId of 129", AcquireReply(0, 0, 9, kDs1, {vm1, vm2, longFdId}), false, {}, "Bad protectedList entry 2"},
      {"a preferred host of 129", AcquireReply(0, 0, 9, kDs1, {longHost}), false, {}, "Bad protectedList entry 0"},
      {"a negative preferred host", AcquireReply(0, 0, 9, kDs1, {negativeHost}), false, {},
       "Bad protectedList entry 0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case's own lines only.
      const size_t logStart = log_.Text().size();
      ClusterManagerImpl::AcquireReply reply;
      const bool taken =
         ClusterManagerImpl::ReadAcquireDatastoreReply(c.payload.data(), static_cast<uint32_t>(c.payload.size()), reply);
      EXPECT_EQ(c.taken, taken);
      const std::string caseLog = log_.Text().substr(logStart);
      EXPECT_NE(std::string::npos, caseLog.find(c.line)) << caseLog;
      // Of a refused reply only the return value and the log line are checked; what it left in the
      // reply object is not relied on.
      if (!taken) {
         continue;
      }
      EXPECT_EQ(kDs1, reply.path);
      // The expected codes are read back out of the payload, so a case need not state them twice.
      EXPECT_EQ(Get<int32_t>(c.payload, 0), reply.resultCode);
      EXPECT_EQ(Get<int32_t>(c.payload, 4), reply.detailCode);
      // A failed acquisition has no list at all, which differs from a successful one with an empty
      // list.
      if (reply.resultCode != 0) {
         EXPECT_FALSE(reply.list);
         continue;
      }
      ASSERT_TRUE(reply.list);
      EXPECT_EQ(9, reply.list->protectionListVersion);
      ASSERT_EQ(c.slots.size(), reply.list->slots.size());
      // Counts the slots in use, to be compared with the size of the map after the loop.
      size_t used = 0;
      for (size_t slot = 0; slot < c.slots.size(); ++slot) {
         const auto& state = reply.list->slots[slot];
         EXPECT_EQ(c.slots[slot].empty(), !state) << slot;
         if (c.slots[slot].empty()) {
            continue;
         }
         ++used;
         ASSERT_EQ(1u, reply.list->pathToIndex.count(c.slots[slot]));
         EXPECT_EQ(static_cast<int32_t>(slot), reply.list->pathToIndex.at(c.slots[slot]));
         EXPECT_TRUE(state->isProtected);
         // The entries carry no version in their bytes; each state takes the list's.
         EXPECT_EQ(9u, state->version);
      }
      // Equal sizes show that the map has no leftover key, for example for a skipped VM. In the
      // duplicate case the three entries give two used slots and two keys.
      EXPECT_EQ(used, reply.list->pathToIndex.size());
   }
}

TEST_F(DatastoreMessagePayloads, AnEntryTakesItsValuesExactlyWhenTheirFlagsAreSet)
{
   // The zeros and the negative cpu are deliberate: with the flag set, 0 and -200 must come
   // through as values. A reader that judged by the value instead of the flag would take the 0
   // overhead for unset.
   const Entry full = Full(kDs1 + "/vm1/vm1.cfg", 100, -200, 0, 4000, "host-c", "fd-9", 0, 0);
   const Entry bare(kDs1 + "/vm2/vm2.cfg");
   ClusterManagerImpl::AcquireReply reply;
   const std::string payload = AcquireReply(0, 0, 5, kDs1, {full, bare});
   ASSERT_TRUE(ClusterManagerImpl::ReadAcquireDatastoreReply(payload.data(), static_cast<uint32_t>(payload.size()),
                                                             reply));
   ASSERT_TRUE(reply.list);
   const ClusterDatastore::VmProtectionState& first = *reply.list->slots[0];
   EXPECT_EQ(100, first.memReservation.GetValue());
   EXPECT_EQ(-200, first.cpuReservation.GetValue());
   EXPECT_EQ(0, first.staticMemOverhead.GetValue());
   EXPECT_EQ(4000, first.stmStartTimeUSecs.GetValue());
   EXPECT_EQ("host-c", first.stmVMFailoverPreferredHostId.GetValue());
   EXPECT_EQ("fd-9", first.vmFdId.GetValue());
   EXPECT_EQ(0, first.agentVmType.GetValue());
   EXPECT_EQ(0, first.pmemFailoverEnabled);
   const ClusterDatastore::VmProtectionState& second = *reply.list->slots[1];
   EXPECT_FALSE(second.memReservation.IsSet());
   EXPECT_FALSE(second.cpuReservation.IsSet());
   EXPECT_FALSE(second.staticMemOverhead.IsSet());
   EXPECT_FALSE(second.stmStartTimeUSecs.IsSet());
   EXPECT_FALSE(second.stmVMFailoverPreferredHostId.IsSet());
   EXPECT_FALSE(second.vmFdId.IsSet());
   EXPECT_FALSE(second.agentVmType.IsSet());
   // This field is a plain number and not an optional, so its unset state is -1, next to the 0
   // that the first entry was given.
   EXPECT_EQ(-1, second.pmemFailoverEnabled);
}

// What the handlers asked of the datastores.
class ServiceCalls : public Ivex::Cluster::DatastoreServiceRecorder {
public:
   // These tests look at the handlers: acquisitions begun stay under way, a
   // master pass begins none of its own and a slave pass verifies no lock a
   // test installs.
   std::optional<int32_t> Answer(const DatastoreServiceCall& call) override
   {
      // Answering 0 for these doesn't hide them: they are still recorded, and tests count the
      // DoAcquireDatastore calls. Because that call does no work here, an acquisition once begun
      // never completes by itself.
      static const char* const kAnswered[] = {"DoAcquireDatastore", "UpdateLockState", "CheckLockAsSlave"};
      for (const char* service : kAnswered) {
         if (call.service == service) {
            return 0;
         }
      }
      return std::nullopt;
   }
   void Record(const DatastoreServiceCall& call) override
   {
      // Called from the manager's side while a test may be waiting, so the list changes under the
      // lock and waiters are woken to count again.
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(call);
      changed_.notify_all();
   }
   // The calls of the service once there are count of them (ten seconds at most).
   std::vector<DatastoreServiceCall> WaitFor(const std::string& service, size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // On a timeout the calls found so far are returned, so callers must check the size. A count
      // of 0 is met at once and waits for nothing; it shows that there were no calls only if the
      // test has first waited for a reply or log line of the message.
      changed_.wait_for(guard, std::chrono::seconds(10), [&]() { return OfLocked(service).size() >= count; });
      return OfLocked(service);
   }
   size_t Count(const std::string& service)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return OfLocked(service).size();
   }

private:
   // The caller must hold lock_. It returns copies in the order of recording, so back() is the
   // latest call and the result can be used after the lock is released.
   std::vector<DatastoreServiceCall> OfLocked(const std::string& service)
   {
      std::vector<DatastoreServiceCall> found;
      for (const DatastoreServiceCall& call : calls_) {
         if (call.service == service) {
            found.push_back(call);
         }
      }
      return found;
   }

   // Guards calls_, which is filled by the manager and read by the test.
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<DatastoreServiceCall> calls_;
};

// One message off a peer stream: its type and payload; type -1 once it ended.
template <class Peer>
std::pair<int32_t, std::string> ReadMessage(Peer& peer)
{
   // Fewer than 8 bytes mean that the stream ended, which callers see as type -1.
   std::string header = peer.ReadExactly(8);
   if (header.size() != 8) {
      return {-1, ""};
   }
   const int32_t length = Get<int32_t>(header, 0);
   const int32_t type = Get<int32_t>(header, 4);
   // The length in the header counts the header's own 8 bytes. A message with a 16-byte payload
   // has the length 24, and 16 bytes remain to be read.
   return {type, peer.ReadExactly(static_cast<size_t>(length) - 8)};
}

// The next message of the type, as bytes, past the master's heartbeats and
// timestamps; empty once the stream ended.
template <class Peer>
std::string NextOfType(Peer& peer, int32_t type)
{
   // Messages of other types are read and dropped, so a test must ask for replies in the order in
   // which they arrive. The empty result also serves as the sign that the manager closed the
   // connection.
   for (;;) {
      std::pair<int32_t, std::string> message = ReadMessage(peer);
      if (message.first < 0) {
         return "";
      }
      if (message.first == type) {
         return MessageBytes(message.first, message.second);
      }
   }
}

// A started cluster manager of host-b, its election on a virtual network in
// test-clock time, that mounts ds1; the datastores' services are recorded.
class DatastoreMessagesFixture : public ManagerFixture<> {
protected:
   explicit DatastoreMessagesFixture(const std::vector<Host>& hosts) : ManagerFixture(hosts)
   {
      // Installed before the manager exists, so that no service call of its first pass goes
      // unrecorded.
      ClusterDatastore::SetServiceRecorder(&calls_);
      CreateManager(true);
      // ds1, mounted here and accessible, for the first pass.
      Ref<Ivex::Notifications::DsStateChange> change(new Ivex::Notifications::DsStateChange(kDs1, 2, 1));
      change->accessible = true;
      std::vector<Ref<Ivex::Notifications::DsStateChange>> changes{change};
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::DsStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DsStateChange>(changes.begin(), changes.end()));
      manager_->Handle(notification.Get());
      // Handed over before the start, so that the change is already waiting when the main loop
      // makes its first pass.
      StartReady();
      manager_->Listen();
   }
   ~DatastoreMessagesFixture() override
   {
      // calls_ is a member of this class and is destroyed before the base fixture. The manager
      // therefore has to stop here, while calls_ is still alive, and only then is the recorder
      // taken away.
      StopManager();
      ClusterDatastore::SetServiceRecorder(nullptr);
   }

   // ds1 is in the table once the main loop's first pass took it.
   void MountDs1()
   {
      // The manager takes the mount on its own loop, so this polls until the datastore can be
      // looked up. A message sent earlier could be answered as for an unknown datastore.
      ASSERT_TRUE(WaitUntil([&]() {
         Ref<ClusterDatastore> datastore;
         return manager_->GetDatastore(kDs1, datastore);
      })) << log_.Text();
   }

   // A connection of a peer that is neither master nor slave of host-b.
   std::unique_ptr<OvoTest::RawPeer> Stranger()
   {
      return std::unique_ptr<OvoTest::RawPeer>(new OvoTest::RawPeer(manager_->GetListenPort(), true));
   }

   ServiceCalls calls_;
};

// host-b, master over host-a1 .. host-a4 (smaller ids, silent in the
// election), which the test's peers play once admitted.
class DatastoreMessagesOnMaster : public DatastoreMessagesFixture {
protected:
   DatastoreMessagesOnMaster()
      : DatastoreMessagesFixture({{"host-a1", OvoTest::HostThumbprint(), "127.0.0.1"},
                                  {"host-a2", OvoTest::HostThumbprint(), "127.0.0.3"},
                                  {"host-a3", OvoTest::HostThumbprint(), "127.0.0.4"},
                                  {"host-a4", OvoTest::HostThumbprint(), "127.0.0.5"},
                                  {"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}})
   {
   }

   void BecomeMaster()
   {
      // ds1 is in the table before the election runs, so the cases start with both the role and
      // the datastore in place.
      MountDs1();
      // Moves the virtual network on by 16 seconds of test-clock time, during which the other
      // hosts stay silent and host-b wins. No real waiting of that length is involved.
      ASSERT_TRUE(network_.RunUntil(clock_.GetMonotonicTimeMicros() + 16 * kSecond));
      ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
   }

   std::unique_ptr<OvoTest::RawPeer> Admit(const std::string& hostId)
   {
      std::unique_ptr<OvoTest::RawPeer> slave = Stranger();
      slave->Write(SlaveMessage(hostId));
      // The manager answers an admitted slave with a bare 8-byte message of type 1. Reading it
      // here keeps it out of the way of the test's later reads. EXPECT is used since the ASSERT
      // macros need a void function and this one returns the connection.
      EXPECT_EQ(MessageBytes(1, ""), slave->ReadExactly(8));
      EXPECT_TRUE(WaitUntil([&]() { return manager_->HasLiveSlaves(); })) << log_.Text();
      return slave;
   }

   // Open: a test ping is answered.
   static bool IsOpen(OvoTest::RawPeer& peer)
   {
      peer.Write(MessageBytes(15, std::string(16, 's')));
      // On a closed connection NextOfType returns an empty string, which can't equal the expected
      // answer. The payload must come back unchanged.
      return NextOfType(peer, 16) == MessageBytes(16, std::string(16, 's'));
   }
};

TEST_F(DatastoreMessagesOnMaster, AnAcquireRequestOutsideTheSlaveStateIsAnsweredWithResult2)
{
   MountDs1();
   // Startup.
   std::unique_ptr<OvoTest::RawPeer> stranger = Stranger();
   stranger->Write(MessageBytes(19, AcquireRequest(7, true, false, kDs1)));
   EXPECT_EQ(FailedAcquire(2, kDs1), NextOfType(*stranger, 20)) << log_.Text();
   // The manager is neither master nor slave yet, and the refusal still names the path so that the
   // sender can match it to its request.
   EXPECT_NE(std::string::npos, log_.Text().find("ProcessAcquireDatastoreMsg: Non-slave for datastore " + kDs1));

   // The election is run here and not through BecomeMaster, because the first half of the test
   // needs the state before it.
   ASSERT_TRUE(network_.RunUntil(clock_.GetMonotonicTimeMicros() + 16 * kSecond));
   ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
   std::unique_ptr<OvoTest::RawPeer> slave = Admit("host-a1");
   slave->Write(MessageBytes(19, AcquireRequest(8, true, true, kDs1)));
   EXPECT_EQ(FailedAcquire(2, kDs1), NextOfType(*slave, 20)) << log_.Text();
   // Both refusals must come before any attempt at the lock, in startup as well as on a master.
   EXPECT_EQ(0u, calls_.Count("DoAcquireDatastore"));
}

TEST_F(DatastoreMessagesOnMaster, ASlavesMessagesReachTheDatastoreTheyNameAndOnlyFromARegisteredSlave)
{
   BecomeMaster();
   std::unique_ptr<OvoTest::RawPeer> slave = Admit("host-a1");
   const std::string ds9Text = Prefixed(kDs9);
   struct Case {
      const char* what;
      int32_t type;
      std::string payload;
      // Empty: none called.
      std::string service;
      std::vector<std::string> arguments;
      std::string line;
   };
   // The last argument of an acquire completion is the number of slots, free ones included, so one
   // VM and one free slot give 2; a failure without a list gives "none". The first case of types
   // 20, 22, 23 and 25 must stay a well-formed one for ds1, as the second half of the test picks
   // it by type.
   const Case cases[] = {
      {"an acquire reply", 20, AcquireReply(0, 0, 4, kDs1, {Entry(kDs1 + "/vm/vm.cfg"), Entry()}),
       "SlaveDatastoreAcquireComplete", {"0", "0", kDs1, "2"}, "ProcessAcquireDatastoreReply: path " + kDs1},
      {"a failed acquisition", 20, AcquireReply(5, 17, 0, kDs1, {}), "SlaveDatastoreAcquireComplete",
       {"5", "17", kDs1, "none"}, "ProcessAcquireDatastoreReply: path " + kDs1},
      {"an acquire reply for another datastore", 20, AcquireReply(0, 0, 4, kDs9, {}), "", {},
       "Non-existent datastore"},
      {"a protection change reply", 22, Prefixed(kDs1) + " 0 5 2", "ProcessProtectionChangeReply", {},
       "OVO_SM_PROTECTION_CHANGE_REPLY: " + Prefixed(kDs1) + " 0 5 2"},
      {"a protection change reply without a path", 22, "x 1", "", {}, "ProcessChangeProtectReply: No datastore path"},
      {"a protection change reply for another datastore", 22, ds9Text + " 1", "", {},
       "ProcessChangeProtectReply: Couldn't find datastore " + kDs9},
      {"a lost lock", 23, CodeAndPath(5, kDs1), "ProcessLostLockMsg", {"5"}, ""},
      {"a lost lock with a path of 513", 23, CodeAndPath(5, kDs1, 513), "", {}, "ProcessLostLockMsg: Bad path"},
      {"a lost lock of another datastore", 23, CodeAndPath(5, kDs9), "", {},
       "ProcessLostLockMsg: Couldn't find datastore " + kDs9},
      {"a heartbeat reply", 25, HeartbeatReply(true, 7, Prefixed(kDs1) + " 0"), "ProcessSlaveHeartbeatReadReply",
       {"1", "7"}, ""},
      {"a failed heartbeat read", 25, HeartbeatReply(false, 0, Prefixed(kDs1)), "ProcessSlaveHeartbeatReadReply",
       {"0", "0"}, ""},
      {"a heartbeat reply without a path", 25, HeartbeatReply(true, 0, ""), "", {},
       "ProcessReadHBReply: No datastore path"},
      {"a heartbeat reply of another datastore", 25, HeartbeatReply(true, 0, ds9Text), "", {},
       "ProcessReadHBReply: Couldn't find datastore " + kDs9},
      {"a release", 18, CodeAndPath(42, kDs1), "ProcessDatastoreReleased", {"42"}, "Datastore " + kDs1 +
       " has been released"},
      {"a release with a path of 513", 18, CodeAndPath(42, kDs1, 513), "", {}, "ProcessReleasedDatastoreMsg: Bad path"},
      {"a release of another datastore", 18, CodeAndPath(42, kDs9), "", {}, "Couldn't find datastore " + kDs9},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Several cases lead to the same service, so each waits for one call more than there were.
      // The second acquire reply, for example, finds 1 call and waits for 2.
      const size_t before = c.service.empty() ? 0 : calls_.Count(c.service);
      slave->Write(MessageBytes(c.type, c.payload));
      if (!c.line.empty()) {
         EXPECT_TRUE(log_.WaitForText(c.line)) << log_.Text();
      }
      if (!c.service.empty()) {
         std::vector<DatastoreServiceCall> found = calls_.WaitFor(c.service, before + 1);
         ASSERT_EQ(before + 1, found.size());
         EXPECT_EQ(kDs1, found.back().path);
         if (!c.arguments.empty()) {
            EXPECT_EQ(c.arguments, found.back().arguments);
         }
      }
   }
   // None but the release counts from another connection.
   const size_t replies = calls_.Count("SlaveDatastoreAcquireComplete");
   const size_t lost = calls_.Count("ProcessLostLockMsg");
   const size_t heartbeats = calls_.Count("ProcessSlaveHeartbeatReadReply");
   const size_t changes = calls_.Count("ProcessProtectionChangeReply");
   std::unique_ptr<OvoTest::RawPeer> stranger = Stranger();
   for (int32_t type : {20, 22, 23, 25}) {
      // Takes the first case of the type, whose payload did reach its service when the slave sent
      // it. The sender is then the one thing that differs.
      const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.type == type; });
      stranger->Write(MessageBytes(type, c.payload));
      // Waiting for the line shows that the manager has dealt with the message; without it the
      // counts below could be compared too early.
      EXPECT_TRUE(log_.WaitForText("Message of type " + std::to_string(type) + " from ")) << log_.Text();
   }
   stranger->Write(MessageBytes(18, CodeAndPath(43, kDs1)));
   // The second release, after the 42 of the table: a release is taken from a peer that isn't
   // registered as a slave.
   std::vector<DatastoreServiceCall> released = calls_.WaitFor("ProcessDatastoreReleased", 2);
   ASSERT_EQ(2u, released.size());
   EXPECT_EQ(std::vector<std::string>{"43"}, released.back().arguments);
   EXPECT_EQ(replies, calls_.Count("SlaveDatastoreAcquireComplete"));
   EXPECT_EQ(lost, calls_.Count("ProcessLostLockMsg"));
   EXPECT_EQ(heartbeats, calls_.Count("ProcessSlaveHeartbeatReadReply"));
   EXPECT_EQ(changes, calls_.Count("ProcessProtectionChangeReply"));
   // The malformed and unknown-datastore messages of the table were dropped without ending the
   // slave's connection. A malformed acquire reply is treated more harshly, as the next test
   // shows.
   EXPECT_TRUE(IsOpen(*slave));
}

TEST_F(DatastoreMessagesOnMaster, AnAcquireReplyWithABadLengthCountSizeOrEntryClosesTheSlavesConnection)
{
   BecomeMaster();
   Entry negative(kDs1 + "/vm/vm.cfg");
   negative.pathLength = -1;
   Entry longFdId(kDs1 + "/vm/vm.cfg");
   longFdId.vmFdIdLength = 129;
   struct Case {
      const char* what;
      std::string payload;
      std::string line;
   };
   // In the second case the payload holds one entry, 536 + 856 = 1392 bytes, but its count of 3
   // calls for 536 + 2568 = 3104.
   const Case cases[] = {
      {"a path of 513", AcquireReply(0, 0, 4, kDs1, {}, std::nullopt, 513u),
       "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength"},
      {"a size that differs", AcquireReply(0, 0, 4, kDs1, {Entry()}, 3u), "Size mismatch 1392 != 3104"},
      {"a negative VM path length", AcquireReply(0, 0, 4, kDs1, {Entry(), negative}), "Bad protectedList entry 1"},
      {"a vmFdId of 129", AcquireReply(0, 0, 4, kDs1, {longFdId}), "Bad protectedList entry 0"},
   };
   // Each case costs a connection, so each gets a slave of its own. There must be at least as many
   // hosts here, and in the fixture, as there are cases.
   const char* hosts[] = {"host-a1", "host-a2", "host-a3", "host-a4"};
   for (size_t index = 0; index < std::size(cases); ++index) {
      const Case& c = cases[index];
      SCOPED_TRACE(c.what);
      std::unique_ptr<OvoTest::RawPeer> slave = Admit(hosts[index]);
      slave->Write(MessageBytes(20, c.payload));
      // An empty result means that the stream ended. Since this waits for the close, the log and
      // the call count can be checked right after it.
      EXPECT_EQ("", NextOfType(*slave, 20)) << log_.Text();
      EXPECT_NE(std::string::npos, log_.Text().find(c.line)) << log_.Text();
   }
   EXPECT_EQ(0u, calls_.Count("SlaveDatastoreAcquireComplete"));
}

// host-b, slave of host-c.
class DatastoreMessagesOnSlave : public WithMasterPeer<DatastoreMessagesFixture> {
protected:
   void BecomeSlave()
   {
      MountDs1();
      // The qualified name calls the base's method; without it this would call itself without end.
      WithMasterPeer::BecomeSlave();
   }
};

TEST_F(DatastoreMessagesOnSlave, OnlyTheMastersAcquireRequestBeginsAnAcquisition)
{
   BecomeSlave();
   struct Case {
      const char* what;
      bool fromMaster;
      std::string payload;
      // Empty: no reply.
      std::string reply;
      size_t acquisitions;
      std::string line;
   };
   // The cases build on each other and acquisitions is a running total. The fourth begins an
   // acquisition that the recorder keeps under way, which is why the fifth gets result 3 and the
   // total stays at 1. Result 1 stands for an unknown datastore and 2 for a sender that isn't the
   // master. A bad path gets no reply, as there is no usable path to answer with.
   const Case cases[] = {
      {"from another connection: refused, nothing acquired", false, AcquireRequest(7, true, false, kDs1),
       FailedAcquire(2, kDs1), 0, "ProcessAcquireDatastoreMsg: Master cnx mismatch for datastore " + kDs1},
      {"a datastore not in the table", true, AcquireRequest(7, true, false, kDs9), FailedAcquire(1, kDs9), 0,
       "ProcessAcquireDatastoreMsg: Couldn't find datastore " + kDs9},
      {"a path of 513: dropped", true, AcquireRequest(7, true, false, kDs1, 513), "", 0,
       "ProcessAcquireDatastoreMsg: Bad path"},
      {"from the master: begun, answered later", true, AcquireRequest(8, true, false, kDs1), "", 1,
       "ProcessAcquireDatastoreMsg: Acquiring datastore " + kDs1},
      {"while that acquisition runs: busy", true, AcquireRequest(9, true, true, kDs1), FailedAcquire(3, kDs1), 1,
       ""},
   };
   std::unique_ptr<OvoTest::RawPeer> stranger = Stranger();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.fromMaster) {
         masterConnection_->Write(MessageBytes(19, c.payload));
      } else {
         stranger->Write(MessageBytes(19, c.payload));
      }
      if (!c.reply.empty()) {
         // The reply must come back on the connection that the request came from, not on the
         // master's by default.
         EXPECT_EQ(c.reply, c.fromMaster ? NextOfType(*masterConnection_, 20) : NextOfType(*stranger, 20));
      }
      if (!c.line.empty()) {
         EXPECT_TRUE(log_.WaitForText(c.line)) << log_.Text();
      }
      EXPECT_EQ(c.acquisitions, calls_.WaitFor("DoAcquireDatastore", c.acquisitions).size());
   }
}

TEST_F(DatastoreMessagesOnSlave, AHeartbeatReadIsQueuedOnlyForTheMasterAndOtherwiseAnsweredWithThePath)
{
   BecomeSlave();
   // A refused read carries success 0, code 0 and the path alone, so the master can tell which
   // datastore it was for.
   const std::string failedDs1 = MessageBytes(25, HeartbeatReply(false, 0, Prefixed(kDs1)));
   struct Case {
      const char* what;
      bool fromMaster;
      std::string text;
      std::string reply;
      size_t reads;
      std::string line;
   };
   // reads is a running total as well: the first two cases add one each and the refused ones leave
   // it at 2. The figure after the path is the retry flag; when it is missing the read is refused
   // but can still be answered, whereas without a path nothing can be sent back.
   const Case cases[] = {
      {"from the master", true, Prefixed(kDs1) + " 0 1 host-a 5", "", 1, ""},
      {"on the retry queue", true, Prefixed(kDs1) + " 1 0", "", 2, "Putting " + kDs1 + " on retry work queue"},
      {"from another connection", false, Prefixed(kDs1) + " 0 0", failedDs1, 2, "ProcessReadHBMsg: Master cnx mismatch"},
      {"a datastore not in the table", true, Prefixed(kDs9) + " 0 0",
       MessageBytes(25, HeartbeatReply(false, 0, Prefixed(kDs9))), 2,
       "ProcessReadHBMsg: Couldn't find datastore " + kDs9},
      {"without a retry flag", true, Prefixed(kDs1), failedDs1, 2, ""},
      {"without a path: dropped", true, "x", "", 2, "ProcessReadHBMsg: Missing path"},
   };
   std::unique_ptr<OvoTest::RawPeer> stranger = Stranger();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.fromMaster) {
         masterConnection_->Write(MessageBytes(24, c.text));
      } else {
         stranger->Write(MessageBytes(24, c.text));
      }
      if (!c.reply.empty()) {
         EXPECT_EQ(c.reply, c.fromMaster ? NextOfType(*masterConnection_, 25) : NextOfType(*stranger, 25));
      }
      if (!c.line.empty()) {
         EXPECT_TRUE(log_.WaitForText(c.line)) << log_.Text();
      }
      // The reply or log line was awaited above for the cases that have one, so an extra read
      // begun by a refused message would show up in this total.
      EXPECT_EQ(c.reads, calls_.WaitFor("ProcessHeartbeatRead", c.reads).size());
   }
}

TEST_F(DatastoreMessagesOnSlave, AProtectionChangeIsTakenOnlyFromThePeerTheLockIsHeldFor)
{
   BecomeSlave();
   const std::string request = Prefixed(kDs1) + " 0 1 x";
   const std::string rejected = MessageBytes(22, Prefixed(kDs1) + " 0 0 0");
   // Not locked yet.
   masterConnection_->Write(MessageBytes(21, request));
   // Being the master isn't enough: until the datastore is locked for it, the change is refused
   // with the path followed by three zeros.
   EXPECT_EQ(rejected, NextOfType(*masterConnection_, 22));
   masterConnection_->Write(MessageBytes(21, Prefixed(kDs9) + " 0"));
   // The refusal for an unknown datastore has the same form, so the master gets an answer and need
   // not wait for one.
   EXPECT_EQ(MessageBytes(22, Prefixed(kDs9) + " 0 0 0"), NextOfType(*masterConnection_, 22));
   EXPECT_NE(std::string::npos, log_.Text().find("Couldn't find datastore " + kDs9 + " so slave rejects the request"));

   // Acquired for the master.
   masterConnection_->Write(MessageBytes(19, AcquireRequest(8, true, false, kDs1)));
   // The wait makes sure that the acquisition has begun in the master's name before the list is
   // put in place.
   ASSERT_EQ(1u, calls_.WaitFor("DoAcquireDatastore", 1).size());
   Ref<ClusterDatastore> datastore;
   ASSERT_TRUE(manager_->GetDatastore(kDs1, datastore));
   // Takes the place of the acquisition's end, which doesn't come by itself as the recorder
   // answers the call. With a list installed the datastore counts as locked.
   datastore->InstallProtectedListForTest(new ClusterDatastore::ProtectedListInfo());
   std::unique_ptr<OvoTest::RawPeer> stranger = Stranger();
   stranger->Write(MessageBytes(21, request));
   // The same request that the master is about to get accepted is refused from another connection,
   // although the lock is held.
   EXPECT_EQ(rejected, NextOfType(*stranger, 22));
   masterConnection_->Write(MessageBytes(21, request));
   // The request reaches the datastore exactly once, so none of the refused ones before it got
   // that far.
   EXPECT_EQ(1u, calls_.WaitFor("ApplyProtectionChangeRequest", 1).size()) << log_.Text();
}

} // namespace
