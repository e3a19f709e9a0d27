/*
 * Checks two implementations of the same formats against each other: the Files codec of the tests
 * and the agent's own ProtectedList, ClusterManagerImpl and HBDatastore code. Sample entries go
 * through one side's encoder and the other side's decoder, or both encoders run and their bytes
 * are compared. StateOf and EntryOf translate between the codec's Entry and the agent's
 * VmProtectionState so that the results can be compared as values. Other tests pin literal bytes
 * or text, or damage good data, so that an error made alike on both sides still shows.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/HBDatastore.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/ClusterFiles.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

// The tests' codec of datastore files and messages against the agent's own
// writers and readers: a layout mismatch on either side fails here.

namespace {

namespace Files = OvoTest::ClusterFiles;
namespace ProtectedList = Ivex::Cluster::ProtectedList;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterManagerImpl;
using Lattix::Ref;
using State = ClusterDatastore::VmProtectionState;

// Does nothing for an unset source, so the target must start out unset; StateOf meets this by
// filling a new State. The one-argument overload below goes the other way and returns nullopt for
// an unset value.
template <class T>
void Copy(const std::optional<T>& from, Lattix::Optional<T>& to)
{
   if (from) {
      to = *from;
   }
}

template <class T>
std::optional<T> Copy(const Lattix::Optional<T>& from)
{
   return from.IsSet() ? std::optional<T>(from.GetValue()) : std::nullopt;
}

// Every entry stands for a protected VM, so isProtected is set here and has no counterpart in
// Entry. The path is not stored in the State either, which is why EntryOf takes it as a separate
// argument.
Ref<State> StateOf(const Files::Entry& entry)
{
   Ref<State> state(new State);
   state->isProtected = true;
   Copy(entry.memReservation, state->memReservation);
   Copy(entry.cpuReservation, state->cpuReservation);
   Copy(entry.staticMemOverhead, state->staticMemOverhead);
   Copy(entry.stmStartTimeUSecs, state->stmStartTimeUSecs);
   Copy(entry.stmVMFailoverPreferredHostId, state->stmVMFailoverPreferredHostId);
   Copy(entry.vmFdId, state->vmFdId);
   Copy(entry.agentVmType, state->agentVmType);
   // Three cases share one integer: -1 for unset, 0 for false and 1 for true. EntryOf reverses
   // this and leaves the optional empty for a negative value, so unset and false stay distinct.
   state->pmemFailoverEnabled = entry.pmemFailoverEnabled ? (*entry.pmemFailoverEnabled ? 1 : 0) : -1;
   return state;
}

Files::Entry EntryOf(const std::string& cfgPath, const State& state)
{
   Files::Entry entry;
   entry.cfgPath = cfgPath;
   entry.memReservation = Copy(state.memReservation);
   entry.cpuReservation = Copy(state.cpuReservation);
   entry.staticMemOverhead = Copy(state.staticMemOverhead);
   entry.stmStartTimeUSecs = Copy(state.stmStartTimeUSecs);
   entry.stmVMFailoverPreferredHostId = Copy(state.stmVMFailoverPreferredHostId);
   entry.vmFdId = Copy(state.vmFdId);
   entry.agentVmType = Copy(state.agentVmType);
   if (state.pmemFailoverEnabled >= 0) {
      entry.pmemFailoverEnabled = state.pmemFailoverEnabled == 1;
   }
   return entry;
}

std::string AgentBlock(const std::function<void(uint8_t*)>& encode)
{
   // The block starts filled with 0x5A instead of zeros. An encoder that skips padding or an unset
   // field leaves that byte behind, and the comparison of whole blocks fails.
   std::string block(Files::kBlockSize, '\x5A');
   encode(reinterpret_cast<uint8_t*>(&block[0]));
   return block;
}

// Header and data together, for comparison with a framed message. Payload below returns the data
// alone, for the codec functions that take a body without its frame.
std::string WholeMessage(const Ref<MsgLib::Msg>& message)
{
   return std::string(reinterpret_cast<const char*>(message->GetHdr()), static_cast<size_t>(message->GetLength()));
}

std::string Payload(const Ref<MsgLib::Msg>& message)
{
   return std::string(message->GetData(), message->GetDataLength());
}

// Entries that between them set, leave unset and fill every field.
std::vector<Files::Entry> SampleEntries()
{
   Files::Entry bare;
   bare.cfgPath = "/ulmo/volumes/ds1/vm2/vm2.cfg";
   Files::Entry negative = Files::FullEntry("/ulmo/volumes/ds1/vm3/vm3.cfg");
   // A set value of -1 must not be taken for unset. In the next line each byte differs, so a wrong
   // byte order or a value cut to 32 bits shows.
   negative.memReservation = int64_t(-1);
   negative.cpuReservation = int64_t(0x0102030405060708);
   negative.stmStartTimeUSecs = std::nullopt;
   negative.agentVmType = int32_t(-7);
   negative.pmemFailoverEnabled = false;
   Files::Entry widest;
   // The path is one slash and 511 letters, 512 bytes in all, and both ids have 128: the largest
   // lengths that the decoder test below treats as valid.
   widest.cfgPath = "/" + std::string(511, 'w');
   widest.vmFdId = std::string(128, 'f');
   widest.stmVMFailoverPreferredHostId = std::string(128, 'h');
   return {Files::FullEntry("/ulmo/volumes/ds1/vm1/vm1.cfg"), bare, negative, widest};
}

class ClusterFilesCodec : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      // Create comes before GetInstance, as the fixture uses the shared instance rather than one
      // of its own.
      ClusterFileIO::Create();
      io = ClusterFileIO::GetInstance();
   }

   Ref<ClusterFileIO> io;
   OvoTest::TempDir directory;
};

TEST_F(ClusterFilesCodec, HeadersCarryTheWordSumOfTheirFirst24Bytes)
{
   std::string header = Files::EncodeHeaderBlock(5, 2);
   EXPECT_EQ(0xBAFD196Eu, Files::Get<uint32_t>(header, Files::HeaderOffset::kChecksum));
   // The same checksum spelled out: 30 is the format version, 5 and 0 are the low and high words
   // of the list version, and 2 is the slot count. They add up to 37, or 0x25, and 0xBAFD1949 +
   // 0x25 gives the 0xBAFD196E above.
   EXPECT_EQ(uint32_t(0xBAFD1949u + 30 + 5 + 0 + 2), Files::Get<uint32_t>(header, Files::HeaderOffset::kChecksum));
   // The last version has bits set in both halves, so a sum that left out the high word would
   // differ. Cast to int64_t it is negative, which must not change the stored bytes.
   const std::vector<std::pair<uint64_t, int32_t>> headers = {{0, 0}, {5, 2}, {0xFFFFFFFF00000001ull, 1600}};
   for (const auto& versionAndCount : headers) {
      std::string agent = AgentBlock([&](uint8_t* block) {
         ProtectedList::EncodeHeader(static_cast<int64_t>(versionAndCount.first), versionAndCount.second, block);
      });
      EXPECT_EQ(Files::EncodeHeaderBlock(versionAndCount.first, static_cast<uint32_t>(versionAndCount.second)),
                agent)
         << versionAndCount.first << " " << versionAndCount.second;
   }
}

TEST_F(ClusterFilesCodec, RecordBlocksAndEntriesAgreeByteForByte)
{
   for (const Files::Entry& entry : SampleEntries()) {
      Ref<State> state = StateOf(entry);
      std::string agent = AgentBlock([&](uint8_t* block) {
         EXPECT_TRUE(ProtectedList::EncodeRecordBlock(entry.cfgPath, state.Get(), block));
      });
      EXPECT_EQ(Files::EncodeRecordBlock(entry), agent) << entry.cfgPath;

      // A header for version 1 with one slot goes in front, because the decoder takes whole files
      // and not single blocks.
      Files::ListFile decoded = Files::DecodeListFile(Files::EncodeHeaderBlock(1, 1) + agent);
      ASSERT_TRUE(decoded.Valid()) << decoded.Problems();
      ASSERT_TRUE(decoded.slots.at(0).has_value());
      EXPECT_EQ(entry, *decoded.slots[0]) << entry.cfgPath;

      // The opposite direction: the codec encodes the bare entry, without header or record block,
      // and the agent decodes it.
      std::string bytes = Files::EncodeEntry(entry);
      std::string path;
      Ref<State> read(new State);
      ASSERT_TRUE(ProtectedList::DecodeEntry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path,
                                             *read));
      EXPECT_EQ(entry, EntryOf(path, *read)) << entry.cfgPath;
   }
   // An empty path with a null state is how the agent's encoder is asked for a free slot; the
   // codec's counterpart is nullopt.
   std::string agentFree = AgentBlock([](uint8_t* block) { ProtectedList::EncodeRecordBlock("", nullptr, block); });
   EXPECT_EQ(Files::EncodeRecordBlock(std::nullopt), agentFree);
}

TEST_F(ClusterFilesCodec, ListFilesWrittenByEitherSideReadTheSame)
{
   const std::vector<Files::Entry> entries = SampleEntries();
   const std::string datastore = directory.Path();

   // The agent writes; the codec reads.
   std::string agentFile = directory.File("protectedlist");
   ASSERT_EQ(0, ProtectedList::CreateProtectedListFile(agentFile));
   Files::ListFile fresh = Files::ReadListFile(agentFile);
   EXPECT_TRUE(fresh.Valid()) << fresh.Problems();
   EXPECT_EQ(0u, fresh.count);
   EXPECT_EQ(0u, fresh.version);
   {
      Ref<ClusterFileIO::File> file;
      ASSERT_EQ(0, io->OpenFile(agentFile, O_RDWR, 0, file));
      ASSERT_EQ(0, ProtectedList::WriteProtectionRecord(*file, entries[0].cfgPath, *StateOf(entries[0]), 0, datastore));
      ASSERT_EQ(0, ProtectedList::ClearProtectionRecord(*file, 1, datastore));
      ASSERT_EQ(0, ProtectedList::WriteProtectionRecord(*file, entries[3].cfgPath, *StateOf(entries[3]), 2, datastore));
      int64_t stored = 0;
      // The records go in first and the header last. The fresh file had a count of 0, so it is
      // this header, with version 9 and count 3, that makes slots 0 to 2 part of the list, the
      // cleared slot 1 included.
      ASSERT_EQ(0, ProtectedList::WriteProtectedListHeader(*file, stored, 9, 3, datastore));
      file->Close();
   }
   Files::ListFile written = Files::ReadListFile(agentFile);
   ASSERT_TRUE(written.Valid()) << written.Problems();
   EXPECT_EQ(9u, written.version);
   EXPECT_EQ((std::vector<std::string>{entries[0].cfgPath, "", entries[3].cfgPath}), written.Paths());
   EXPECT_EQ(entries[0], *written.slots[0]);
   EXPECT_EQ(entries[3], *written.slots[2]);

   // The codec writes, with one spare block; the agent reads.
   std::string codecFile = directory.File("codec-list");
   // One header, four slots and a spare block make six blocks. The agent has to go by the count in
   // the header and report four slots, not five.
   Files::WriteBytes(codecFile, Files::EncodeListFile(12, {entries[1], std::nullopt, entries[2], entries[0]}) +
                                   std::string(Files::kBlockSize, '\0'));
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, io->OpenFile(codecFile, O_RDWR, 0, file));
   ProtectedList::Contents contents;
   int error = -1;
   ASSERT_EQ(ProtectedList::kReadOk, ProtectedList::ReadProtectedList(*file, contents, error));
   EXPECT_EQ(12, contents.protectionListVersion);
   ASSERT_EQ(4u, contents.slots.size());
   EXPECT_FALSE(contents.slots[1].state);
   for (size_t slot : {0u, 2u, 3u}) {
      ASSERT_TRUE(contents.slots[slot].state) << slot;
      EXPECT_EQ(12u, contents.slots[slot].state->version);
      EXPECT_EQ((slot == 0 ? entries[1] : slot == 2 ? entries[2] : entries[0]),
                EntryOf(contents.slots[slot].cfgPath, *contents.slots[slot].state));
   }
}

TEST_F(ClusterFilesCodec, TheFileDecoderNamesEachDeviation)
{
   const std::string good = Files::EncodeListFile(3, {Files::FullEntry("/ds/a/a.cfg"), std::nullopt});
   const size_t slot0 = Files::SlotOffset(0);
   struct Case {
      const char* what;
      std::function<void(std::string&)> damage;
      const char* problem;  // nullptr: still valid
   };
   // Each row damages a copy of a good file of three blocks: the header and two slots. Rows that
   // target a check other than the checksum seal the header or record again, or the checksum
   // mismatch would be reported whatever the rest said. The count of 0xFFFFFFFF is also an
   // overflow case: adding the header block in 32 bits would wrap to 0 and seem to fit.
   const std::vector<Case> cases = {
      {"a header word changed", [](std::string& b) { b[8] = 4; }, "header: checksum mismatch"},
      {"format version 29", [](std::string& b) { b[4] = 29; Files::SealHeader(b); }, "header: format version 29"},
      {"a byte too many", [](std::string& b) { b += '\0'; }, "is not whole blocks"},
      {"count 0xFFFFFFFF",
       [](std::string& b) { Files::Put<uint32_t>(b, Files::HeaderOffset::kCount, 0xFFFFFFFF); Files::SealHeader(b); },
       "count 4294967295 needs more than 3 blocks"},
      {"a slot byte changed", [&](std::string& b) { b[slot0 + 500] ^= 1; }, "slot 0: checksum mismatch"},
      {"path length 513",
       [&](std::string& b) {
          // The entry begins 16 bytes into the record block, and field offsets count from there.
          // 513 is the first length over the limit of 512, as 129 is for the id in the next row.
          Files::Put<uint32_t>(b, slot0 + 16 + Files::EntryOffset::kPathLength, 513);
          Files::SealRecord(b, slot0);
       },
       "slot 0: cfgPath length 513 exceeds 512"},
      {"vmFdId length 129",
       [&](std::string& b) {
          Files::Put<uint32_t>(b, slot0 + 16 + Files::EntryOffset::kVmFdIdLength, 129);
          Files::SealRecord(b, slot0);
       },
       "slot 0: vmFdId length 129 exceeds 128"},
      {"entry padding set",
       [&](std::string& b) { b[slot0 + 16 + 854] = 1; Files::SealRecord(b, slot0); }, "slot 0: entry tail is not zero"},
      {"a free slot with a path",
       [&](std::string& b) { b[slot0 + Files::RecordOffset::kInUse] = 0; Files::SealRecord(b, slot0); },
       "slot 0: free slot holds /ds/a/a.cfg"},
      {"one spare block", [](std::string& b) { b += std::string(Files::kBlockSize, '\0'); }, nullptr},
   };
   // The undamaged file must pass first; otherwise a problem found below might not come from the
   // damage.
   ASSERT_TRUE(Files::DecodeListFile(good).Valid()) << Files::DecodeListFile(good).Problems();
   for (const Case& c : cases) {
      std::string bytes = good;
      c.damage(bytes);
      Files::ListFile file = Files::DecodeListFile(bytes);
      if (c.problem == nullptr) {
         EXPECT_TRUE(file.Valid()) << c.what << ": " << file.Problems();
         EXPECT_EQ(1u, file.spareBlocks) << c.what;
      } else {
         EXPECT_NE(std::string::npos, file.Problems().find(c.problem)) << c.what << ": " << file.Problems();
      }
   }
}

TEST_F(ClusterFilesCodec, AcquireRepliesCarryTheSameEntriesBothWays)
{
   const std::vector<Files::Entry> entries = SampleEntries();
   const std::string path = "/ulmo/volumes/ds1";
   Files::AcquireReply reply;
   reply.version = 42;
   reply.path = path;
   reply.slots = {entries[0], std::nullopt, entries[1], entries[2]};
   std::string payload = Files::EncodeAcquireReply(reply);
   // A fixed part of 536 bytes and 856 per slot, so 3960 here. The free slot takes its full 856
   // bytes as well, which keeps slot numbers tied to positions. The entries stand alone, without
   // the 16 bytes that precede them in a record block.
   EXPECT_EQ(536u + 856u * 4, payload.size());

   // The agent's reader takes the codec's reply.
   ClusterManagerImpl::AcquireReply read;
   ASSERT_TRUE(ClusterManagerImpl::ReadAcquireDatastoreReply(payload.data(), static_cast<uint32_t>(payload.size()),
                                                             read));
   ASSERT_TRUE(read.list);
   EXPECT_EQ(path, read.path);
   EXPECT_EQ(42, read.list->protectionListVersion);
   ASSERT_EQ(4u, read.list->slots.size());
   EXPECT_FALSE(read.list->slots[1]);
   for (size_t slot : {0u, 2u, 3u}) {
      ASSERT_TRUE(read.list->slots[slot]) << slot;
      // The path passed to EntryOf is the one that was sent, so this line compares the values held
      // in the State.
      EXPECT_EQ(*reply.slots[slot], EntryOf(reply.slots[slot]->cfgPath, *read.list->slots[slot])) << slot;
   }

   // The agent's entry encoder fills a reply the codec reads.
   std::string agentPayload = payload.substr(0, Files::kAcquireReplyHeaderSize);
   for (const std::optional<Files::Entry>& slot : reply.slots) {
      // Stays all zero for a free slot, since EncodeEntry is called just for slots in use; the
      // payload comparison below shows that the codec writes free slots the same way.
      std::string entry(Files::kEntrySize, '\0');
      if (slot) {
         ASSERT_TRUE(ProtectedList::EncodeEntry(slot->cfgPath, *StateOf(*slot),
                                                reinterpret_cast<uint8_t*>(&entry[0]), entry.size()));
      }
      agentPayload += entry;
   }
   EXPECT_EQ(payload, agentPayload);
   Files::AcquireReply decoded;
   std::string problem;
   ASSERT_TRUE(Files::DecodeAcquireReply(agentPayload, decoded, problem)) << problem;
   EXPECT_EQ(reply.slots, decoded.slots);

   // No slots: the bare 536 bytes, read as an empty list.
   reply.slots.clear();
   // The reply object is reused and still holds four slots from above, so the empty list shows
   // that reading replaces the old content. The length passed is the fixed part alone.
   ASSERT_TRUE(ClusterManagerImpl::ReadAcquireDatastoreReply(Files::EncodeAcquireReply(reply).data(),
                                                             Files::kAcquireReplyHeaderSize, read));
   ASSERT_TRUE(read.list);
   EXPECT_TRUE(read.list->slots.empty());
}

TEST_F(ClusterFilesCodec, FixedMessagesMatchTheAgentsWriters)
{
   // 14 characters of prefix and 498 letters give 512, the full width of the path field, with no
   // room for a terminating zero.
   const std::string path = "/ulmo/volumes/" + std::string(498, 'd');
   ASSERT_EQ(512u, path.size());
   // The two flags differ, so a side that swapped them would produce other bytes.
   Files::Acquire acquire{7, true, false, path};
   Ref<MsgLib::Msg> agentAcquire = ClusterManagerImpl::MakeAcquireDatastoreMsg(7, true, false, path);
   EXPECT_EQ(Files::Frame(Files::kAcquireType, Files::EncodeAcquire(acquire)), WholeMessage(agentAcquire));
   Files::Acquire decodedAcquire;
   std::string problem;
   ASSERT_TRUE(Files::DecodeAcquire(Payload(agentAcquire), decodedAcquire, problem)) << problem;
   EXPECT_EQ(acquire, decodedAcquire);
   EXPECT_EQ(Files::kAcquireSize, agentAcquire->GetDataLength());

   Ref<MsgLib::Msg> lostLock = ClusterManagerImpl::MakeLostLockMsg(5, "/ulmo/volumes/ds1");
   int32_t type = 0;
   std::string payload;
   ASSERT_TRUE(Files::Unframe(WholeMessage(lostLock), type, payload, problem)) << problem;
   EXPECT_EQ(Files::kLostLockType, type);
   EXPECT_EQ(Files::EncodeCodeAndPath({5, "/ulmo/volumes/ds1"}), payload);
   Files::CodeAndPath decoded;
   ASSERT_TRUE(Files::DecodeCodeAndPath(payload, decoded, problem)) << problem;
   EXPECT_EQ((Files::CodeAndPath{5, "/ulmo/volumes/ds1"}), decoded);

   // The path length is stored low byte first at offset 516. Bytes 0x01 and 0x02 make 0x0201,
   // which is 513 and one over the limit, so the decoder must refuse it before it copies a path.
   payload[516] = 0x01;
   payload[517] = 0x02;
   EXPECT_FALSE(Files::DecodeCodeAndPath(payload, decoded, problem));
   EXPECT_EQ("path length 513", problem);
}

TEST_F(ClusterFilesCodec, TextMessagesKeepTheirItemOrder)
{
   // An unprotect of /d/a/b in slot 2 at version 7, for /d of 4 slots.
   Files::ProtectionChange change;
   change.path = "/d";
   change.numRecords = 4;
   Files::ProtectionRecord unprotect;
   unprotect.vm.cfgPath = "/d/a/b";
   unprotect.slot = 2;
   unprotect.version = 7;
   change.records = {unprotect};
   // Read from left to right: path length 2 and the path, I/O error 0, 4 slots in the list, 1
   // record; then path length 6 and the path, slot 2, protect 0, version 7. An unprotect ends
   // there and carries no VM values.
   EXPECT_EQ("2 /d 0 4 1 6 /d/a/b 2 0 7", Files::EncodeProtectionChange(change));
   EXPECT_EQ("2 /d 0 4 1 6 /d/a/b 2 0 7",
             Payload(ClusterManagerImpl::MakeProtectionChangeMsg("/d", false, "4 1 6 /d/a/b 2 0 7")));

   // A protect with every value, and one with none: unset strings travel as " 0 ".
   Files::ProtectionRecord full;
   full.vm = Files::FullEntry("/d/vm 1/vm.cfg");
   full.slot = 0;
   full.protect = true;
   full.version = 8;
   Files::ProtectionRecord bare;
   bare.vm.cfgPath = "/d/b.cfg";
   bare.slot = 3;
   bare.protect = true;
   bare.version = 9;
   change.ioError = true;
   change.records = {full, bare};
   const std::string text = Files::EncodeProtectionChange(change);
   // The length 14 in front of the first path is what lets it contain a blank. After slot, protect
   // flag and version, a set number travels as 1 and its value, as in "1 1024", and an unset one
   // as a single 0. Strings have a length instead of a flag, so each empty one is a 0 followed by
   // two blanks.
   EXPECT_EQ("2 /d 1 4 2 14 /d/vm 1/vm.cfg 0 1 8 1 1024 1 2000 1 77 4 fd-1 6 host-7 1 123456789 1 2 1 1"
             " 8 /d/b.cfg 3 1 9 0 0 0 0  0  0 0 0",
             text);
   Files::ProtectionChange decoded;
   std::string problem;
   ASSERT_TRUE(Files::DecodeProtectionChange(text, decoded, problem)) << problem;
   ASSERT_EQ(2u, decoded.records.size());
   EXPECT_EQ(full.vm, decoded.records[0].vm);
   EXPECT_EQ(bare.vm, decoded.records[1].vm);
   EXPECT_EQ(9, decoded.records[1].version);
   // One blank too many at the end is refused: the decoder has to use up the text exactly.
   EXPECT_FALSE(Files::DecodeProtectionChange(text + " ", decoded, problem));

   for (const Files::ProtectionChangeReply& reply :
        {Files::ProtectionChangeReply{"/d", true, 0, 0}, Files::ProtectionChangeReply{"/d", false, 5, 1}}) {
      Files::ProtectionChangeReply back;
      ASSERT_TRUE(Files::DecodeProtectionChangeReply(Files::EncodeProtectionChangeReply(reply), back, problem))
         << problem;
      EXPECT_EQ(reply, back);
   }
   EXPECT_EQ("2 /d 0 5 1", Files::EncodeProtectionChangeReply({"/d", false, 5, 1}));

   // Heartbeat read request through the agent's writer.
   Files::ReadHeartbeats request;
   request.path = "/ulmo/volumes/ds1";
   request.useRetryQueue = true;
   request.timestamps = {{"host-1", 17}, {"host-2", 0}};
   request.powerOnLists = {{"host-2", 3, 1700000000}};
   // The agent's writer gets the items already formatted: a count of 2 with host and timestamp
   // pairs, then a count of 1 with host, 3 and 1700000000. Host names have no length in front,
   // unlike paths.
   Ref<MsgLib::Msg> agentRequest =
      ClusterManagerImpl::MakeReadHBMsg(request.path, true, "2 host-1 17 host-2 0 1 host-2 3 1700000000");
   EXPECT_EQ(Files::EncodeReadHeartbeats(request), Payload(agentRequest));
   Files::ReadHeartbeats readRequest;
   ASSERT_TRUE(Files::DecodeReadHeartbeats(Payload(agentRequest), readRequest, problem)) << problem;
   EXPECT_EQ(request.timestamps, readRequest.timestamps);
   EXPECT_EQ(request.powerOnLists, readRequest.powerOnLists);

   // Its reply: no change and no list, then a changed key with two lists.
   Files::ReadHeartbeatsReply reply;
   reply.ok = 1;
   reply.path = request.path;
   std::string bytes = Files::EncodeReadHeartbeatsReply(reply);
   // The text follows a fixed binary header, which substr skips. It holds the path length 17, the
   // path, and a count of 0 for each of the two empty lists.
   EXPECT_EQ(std::string("17 /ulmo/volumes/ds1 0 0"), bytes.substr(Files::kReadHeartbeatsReplyHeaderSize));
   reply.changed = {{"host-1", 18}};
   reply.powerOnLists = {{"host-2", 3, true, 1700000001, 7, {}}, {"host-3", 4, false, 5, 8, {"/a b/c.cfg", "/d"}}};
   Files::ReadHeartbeatsReply readReply;
   ASSERT_TRUE(Files::DecodeReadHeartbeatsReply(Files::EncodeReadHeartbeatsReply(reply), readReply, problem))
      << problem;
   EXPECT_EQ(reply.changed, readReply.changed);
   EXPECT_EQ(reply.powerOnLists, readReply.powerOnLists);
}

TEST_F(ClusterFilesCodec, PowerOnListsReadWithBlanksOrLineFeeds)
{
   const std::string first = "/ulmo/volumes/ds1/a/a.cfg";
   const std::string second = "/ulmo/volumes/ds1/b/b.cfg";
   ASSERT_EQ(25u, first.size());
   const std::string agent = Ivex::Cluster::HBDatastore::FormatPowerOnList(false, {first, second}, 7);
   // One item per line: 7, the flag as 0, the count 2, then each path after its length of 25. The
   // agent's function takes the 7 last, while the codec's struct has it first.
   EXPECT_EQ("7\n0\n2\n25 " + first + "\n25 " + second + "\n", agent);
   EXPECT_EQ(Files::EncodePowerOnList({7, false, {first, second}}), agent);

   struct Case {
      std::string text;
      std::optional<Files::PowerOnList> expected;
   };
   // Blanks and line feeds both separate items, and the separator at the very end may be absent,
   // but a second one is refused. In "3 a b" the length covers the blank inside the path. The
   // other refused rows promise two paths and hold one, or have a flag that is neither 0 nor 1.
   const std::vector<Case> cases = {
      {agent, Files::PowerOnList{7, false, {first, second}}},
      {"7\n1\n0\n", Files::PowerOnList{7, true, {}}},
      {"7 1 0 ", Files::PowerOnList{7, true, {}}},
      {"7 1 0", Files::PowerOnList{7, true, {}}},
      {"7 1 1 3 a b\n", Files::PowerOnList{7, true, {"a b"}}},
      {"7 1 2 3 abc\n", std::nullopt},
      {"7 2 0\n", std::nullopt},
      {"7 1 0\n\n", std::nullopt},
   };
   for (const Case& c : cases) {
      Files::PowerOnList list;
      std::string problem;
      bool decoded = Files::DecodePowerOnList(c.text, list, problem);
      EXPECT_EQ(c.expected.has_value(), decoded) << c.text << ": " << problem;
      if (c.expected && decoded) {
         EXPECT_EQ(*c.expected, list) << c.text;
      }
   }
}

TEST_F(ClusterFilesCodec, HeartbeatAndPowerOffFiles)
{
   int64_t stamp = 0;
   EXPECT_TRUE(Files::DecodeHeartbeat(Files::EncodeHeartbeat(0x0102030405060708), stamp));
   EXPECT_EQ(0x0102030405060708, stamp);
   // Eight bytes, lowest first. The round trip above would pass with either byte order; this
   // literal settles it.
   EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), Files::EncodeHeartbeat(0x0102030405060708));
   EXPECT_FALSE(Files::DecodeHeartbeat("1234567", stamp));

   const std::string id(600, 'f');
   // The encoder keeps an id of 600 bytes whole, and the decoder returns its first 512.
   EXPECT_EQ(600u, Files::EncodePowerOffFile(id).size());
   EXPECT_EQ(std::string(512, 'f'), Files::DecodePowerOffFile(Files::EncodePowerOffFile(id)));
   EXPECT_EQ("/ds/vm/.PalisorHA-poweroff", Files::PowerOffFilePath("/ds/vm/vm.cfg"));
   // A path without a slash has no directory to put the file in, so the result is empty.
   EXPECT_EQ("", Files::PowerOffFilePath("vm.cfg"));
   EXPECT_EQ("/ds/.Palisor-HA/OVO-fd/host-1-hb",
             Files::AgentDirectory("/ds", "fd") + "/" + Files::HeartbeatFileName("host-1"));
}

} // namespace
