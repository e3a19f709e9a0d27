/*
 * Exercises the cluster manager's replicated key-value store end to end: loading it from disk,
 * taking a fetched copy, proposing writes as master and applying proposals as slave. Helpers build
 * stores, proposals and replies as exact bytes, so a test can play the other hosts over raw
 * connections and compare whole messages. The fixtures start a real manager whose timeouts follow
 * a test clock, while waits on futures and sockets take real time. Tests synchronise on log lines,
 * watcher counts or replies before they check state, because the manager does its work on other
 * threads.
 */
#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterSerialization.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "common/InstallPaths.h"
#include "common/WorkItem.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/PeerListener.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterElection;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Lattix::Ref;

constexpr int64_t kSecond = 1000000;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The high half changes with the mastership and the low half counts writes, so adding 1 to a
// version moves the sequence alone as long as the low half does not wrap. The shift is done
// unsigned, which keeps a large high half from overflowing a signed type. Version(2, 5) is 2 *
// 2^32 + 5.
int64_t Version(uint32_t high, uint32_t low) { return static_cast<int64_t>((uint64_t(high) << 32) | low); }

// Goes through the manager's own serialiser, so the text can be compared byte for byte with what a
// master sends. That comparison also depends on the fault domain: the default fd-1 has to match
// the one the manager under test puts in its store.
std::string StoreXml(int64_t version, const Pairs& pairs, const std::string& faultDomainId = "fd-1")
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId(faultDomainId);
   store->SetVersion(version);
   Ref<Plexo::DataArray<Ivex::KeyValue>> array(Ivex::KeyValue::CreateArray());
   for (const auto& entry : pairs) {
      Ref<Ivex::KeyValue> pair(Ivex::KeyValue::Create());
      pair->SetKey(entry.first);
      pair->SetValue(entry.second);
      array->Append(pair.Get());
   }
   store->SetKeyValues(array.Get());
   return Ivex::Cluster::SerializeObject(store.Get());
}

// The sixteen bytes both messages start with.
std::string Fields(uint32_t length, bool isDelete, bool isUpdate, bool ack, int64_t version, char padding = 0)
{
   // Layout: bytes 0-3 payload text length, 4 delete flag, 5 update flag, 6 ack flag, 7 padding,
   // 8-15 version. Numbers are copied in host byte order. Starting from zeroes keeps the padding
   // at 0 unless a caller asks otherwise, which the byte-exact comparisons need.
   std::string fields(16, '\0');
   std::memcpy(&fields[0], &length, 4);
   fields[4] = isDelete ? 1 : 0;
   fields[5] = isUpdate ? 1 : 0;
   fields[6] = ack ? 1 : 0;
   fields[7] = padding;
   std::memcpy(&fields[8], &version, 8);
   return fields;
}

// A value in declared replaces the true text length in the fixed fields only; the outer message
// length stays correct. The message therefore still frames properly on the stream, and the
// mismatch is left for the proposal handler to find.
std::string Proposal(bool isDelete, bool isUpdate, int64_t version, const std::string& xml,
                     std::optional<uint32_t> declared = std::nullopt)
{
   uint32_t length = declared ? *declared : static_cast<uint32_t>(xml.size());
   // Any padding is accepted.
   return MessageBytes(30, Fields(length, isDelete, isUpdate, false, version, 'p') + xml);
}

std::string Reply(bool isDelete, bool isUpdate, bool ack, int64_t version)
{
   // A reply carries no text, so its length field is 0 and the whole message is 24 bytes: 8 of
   // header and 16 of fixed fields.
   return MessageBytes(31, Fields(0, isDelete, isUpdate, ack, version));
}

// The keys whose watcher ran, in order.
class WatchedKeys {
public:
   // The returned function holds a plain pointer to this object, so the object must outlive every
   // watcher call. The fixture ensures that by stopping the manager before its members are
   // destroyed.
   Ivex::Cluster::ClusterManager::KvWatcher Watcher()
   {
      return [this](const std::string& key) {
         std::lock_guard<std::mutex> guard(lock_);
         keys_.push_back(key);
         changed_.notify_all();
      };
   }
   // Returns as soon as at least count calls have arrived, or false after ten real seconds. More
   // calls may be present by then, so tests compare the full list from Keys() afterwards.
   bool WaitForCount(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&]() { return keys_.size() >= count; });
   }
   std::vector<std::string> Keys()
   {
      // Returns a copy taken under the lock, since watchers may still be appending from another
      // thread.
      std::lock_guard<std::mutex> guard(lock_);
      return keys_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::string> keys_;
};

// Every KvStoreChange published, in order.
class KvStoreChanges : public Ivex::Notifications::NotificationHandler<Ivex::Notifications::KvStoreChange>,
                       public Lattix::ObjectImpl {
public:
   void Handle(const Ivex::Notifications::Notification<Ivex::Notifications::KvStoreChange>* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Keeping a Ref holds each published store alive after the notification itself is gone, so a
      // test can inspect it later.
      stores_.push_back(notification->GetChange()->store);
   }
   std::vector<Ref<Ivex::KvStore>> Stores()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return stores_;
   }

private:
   std::mutex lock_;
   std::vector<Ref<Ivex::KvStore>> stores_;
};

// A started cluster manager, host-b on 127.0.0.2, with its own slave registry,
// whose election runs on a virtual network in test-clock time.
class KvStoreFixture : public ManagerFixture<> {
protected:
   // A non-empty storeText is persisted as the key-value store file first.
   explicit KvStoreFixture(const std::vector<Host>& hosts, const std::string& storeText = "") : ManagerFixture(hosts)
   {
      // File format: four bytes with the uncompressed length, then the compressed text. The stream
      // is local to this block, so it is flushed and closed before the manager is created and
      // reads the file.
      if (!storeText.empty()) {
         Ref<Ivex::Cluster::OVOData> data;
         // EXPECT rather than ASSERT, because a fatal assertion contains a return statement that a
         // constructor cannot have.
         EXPECT_TRUE(Ivex::Cluster::CompressText(storeText, data));
         const uint32_t length = static_cast<uint32_t>(storeText.size());
         std::ofstream file(GetInstallPath("kvstore"), std::ios::binary);
         file.write(reinterpret_cast<const char*>(&length), 4);
         file.write(data->GetBuffer(), data->GetLength());
      }
      // Registered before the manager exists, otherwise the change published while the store is
      // loaded at start would be missed.
      Ivex::Notifications::Notification<Ivex::Notifications::KvStoreChange>::AddListener(published_.Get());
      CreateManager(true);
      StartReady();
   }
   ~KvStoreFixture() override
   {
      // The manager has to stop here, in this destructor's body: published_ and watched_ are
      // destroyed right after it, before the base fixture's destructor runs, and manager threads
      // may call into both. The listener list is static, so the handler must also be taken off it
      // before its last reference goes.
      StopManager();
      Ivex::Notifications::Notification<Ivex::Notifications::KvStoreChange>::RemoveListener(published_.Get());
   }

   std::string Value(const std::string& key)
   {
      // GetKey's result is ignored; the marker comes back when the lookup leaves the string
      // untouched. This tells a missing key apart from one whose value is empty.
      std::string value = "<absent>";
      manager_->GetKey(key, value);
      return value;
   }

   Ref<KvStoreChanges> published_{new KvStoreChanges};
   WatchedKeys watched_;
};

class KvStoreLoaded : public KvStoreFixture {
protected:
   KvStoreLoaded()
      : KvStoreFixture({{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}},
                       StoreXml(Version(2, 5), {{"a", "1"}, {"b", "2"}}))
   {
   }
};

TEST_F(KvStoreLoaded, TheStoreReadAtStartFillsTheLookupAndIsPublishedOnce)
{
   std::vector<Ref<Ivex::KvStore>> published = published_->Stores();
   ASSERT_EQ(1u, published.size());
   ASSERT_TRUE(published[0]);
   EXPECT_EQ(Version(2, 5), published[0]->GetVersion());
   EXPECT_EQ("fd-1", published[0]->GetFaultDomainId());
   EXPECT_EQ("1", Value("a"));
   EXPECT_EQ("2", Value("b"));
   EXPECT_EQ("<absent>", Value("c"));
}

// The cases run in order against one manager. The first three must leave version (2, 5) and a=1 in
// place, or the last one, at (2, 6), would not start from the loaded store. The third differs from
// the loaded store in content but not in version, so it shows that the version alone decides.
TEST_F(KvStoreLoaded, AFetchedStoreIsTakenOnlyCompressedWholeAndNewer)
{
   manager_->WatchKey("a", watched_.Watcher(), true);
   struct Case {
      std::string what;
      std::string text;
      bool compressed;
      std::string line;
      int64_t version;
      std::string a;
   };
   const Case cases[] = {
      {"uncompressed", StoreXml(Version(2, 6), {{"a", "x"}}), false,
       "Input key-value store is expected to be compressed", Version(2, 5), "1"},
      {"not a store", "<obj>", true, "NewKvStore: Couldn't deserialize: ", Version(2, 5), "1"},
      {"not newer", StoreXml(Version(2, 5), {{"a", "x"}}), true, "not higher than", Version(2, 5), "1"},
      {"newer", StoreXml(Version(2, 6), {{"a", "x"}}), true, "UpdateKvStoreFastLookup Updated key=a value=x",
       Version(2, 6), "x"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<Ivex::Cluster::OVOData> data;
      ASSERT_TRUE(Ivex::Cluster::CompressText(c.text, data));
      // The uncompressed case sends the plain text and passes 0 as the uncompressed size; the
      // others send the compressed bytes along with the size of the original text.
      const std::string bytes = c.compressed ? data->ToText() : c.text;
      manager_->NewKvStore(3, 99, bytes.data(), static_cast<uint32_t>(bytes.size()), c.compressed,
                           c.compressed ? static_cast<uint32_t>(c.text.size()) : 0);
      EXPECT_NE(std::string::npos, log_.Text().find(c.line)) << log_.Text();
      EXPECT_EQ(c.version, manager_->GetKvStoreVersion());
      EXPECT_EQ(c.a, Value("a"));
   }
   // b was not in the fetched store.
   EXPECT_EQ("<absent>", Value("b"));
   // Exactly one call is expected over the four cases: the refused stores must not wake the
   // watcher, even though one of them carries a=x.
   ASSERT_TRUE(watched_.WaitForCount(1));
   EXPECT_EQ(std::vector<std::string>({"a"}), watched_.Keys());
}

// One message off a peer stream: its type and payload.
template <class Peer>
std::pair<int32_t, std::string> ReadMessage(Peer& peer)
{
   std::string header = peer.ReadExactly(8);
   // A short header means the stream ended or the read failed. Type -1 reports that, so that loops
   // looking for a given type can stop.
   if (header.size() != 8) {
      return {-1, ""};
   }
   int32_t length = 0;
   int32_t type = 0;
   std::memcpy(&length, &header[0], 4);
   std::memcpy(&type, &header[4], 4);
   // The length field counts the header too, so a message without payload has length 8 and nothing
   // more is read. The sender must never give less than 8, as the unsigned subtraction would wrap.
   return {type, peer.ReadExactly(static_cast<size_t>(length) - 8)};
}

// The next proposal a slave peer receives, past the master's heartbeats and timestamps.
template <class Peer>
std::string NextProposal(Peer& peer)
{
   for (;;) {
      std::pair<int32_t, std::string> message = ReadMessage(peer);
      if (message.first == 30 || message.first < 0) {
         // The header is put back so that the result can be compared with a MessageBytes string.
         // Offsets therefore shift by 8 against ReadMessage: the version is at 16 here and at 8
         // there. A closed stream yields a bare 8-byte message of type -1.
         return MessageBytes(message.first, message.second);
      }
   }
}

// host-b, master over host-a and host-0 (both smaller ids, silent in the election),
// which the test's peers play once admitted.
class KvStoreMaster : public KvStoreFixture {
protected:
   KvStoreMaster()
      : KvStoreFixture({{"host-a", OvoTest::HostThumbprint(), "127.0.0.1"},
                        {"host-0", OvoTest::HostThumbprint(), "127.0.0.3"},
                        {"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}})
   {
   }

   void BecomeMaster()
   {
      // Sixteen seconds of virtual time let the election finish with the other two hosts silent.
      // The manager listens only after the cluster change has been seen, so peers connect to a
      // host that is already master.
      ASSERT_TRUE(network_.RunUntil(clock_.GetMonotonicTimeMicros() + 16 * kSecond));
      ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
      manager_->Listen();
   }

   std::unique_ptr<OvoTest::RawPeer> Admit(const std::string& hostId)
   {
      std::unique_ptr<OvoTest::RawPeer> slave(new OvoTest::RawPeer(manager_->GetListenPort(), true));
      slave->Write(SlaveMessage(hostId));
      // The master's answer to the introduction is a type 1 message without payload, just the
      // 8-byte header. Reading it here also removes it from the stream before a test looks for
      // proposals.
      EXPECT_EQ(MessageBytes(1, ""), slave->ReadExactly(8));
      EXPECT_TRUE(WaitUntil([&]() { return manager_->HasLiveSlaves(); })) << log_.Text();
      return slave;
   }

   // On a pool thread, as the agent's API calls: the slave records send only there.
   std::future<bool> OnPool(const std::function<bool()>& write)
   {
      // The shared pointer lets the work item keep the promise alive after this function has
      // returned. Unlike one from std::async, the future does not block when it is destroyed, so a
      // failed test can leave without waiting for the write.
      auto result = std::make_shared<std::promise<bool>>();
      ScheduleWorkItem([write, result]() { result->set_value(write()); });
      return result->get_future();
   }
   std::future<bool> SetKeyAsync(const std::string& key, const std::string& value)
   {
      return OnPool([this, key, value]() { return manager_->SetKey(key, value); });
   }
   std::future<bool> DeleteKeyAsync(const std::string& key)
   {
      return OnPool([this, key]() { return manager_->DeleteKey(key); });
   }

   static bool StillWaiting(std::future<bool>& result)
   {
      // Waits 100 real milliseconds, giving the writer a chance to finish wrongly. The manager's
      // own timeout follows the test clock and cannot run out during this wait.
      return result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
   }
};

TEST_F(KvStoreMaster, WritesOnlyAsMasterWithALiveSlaveAndChangesNothingOtherwise)
{
   // Before the election: not a master.
   const int64_t before = manager_->GetKvStoreVersion();
   EXPECT_FALSE(manager_->SetKey("k", "v"));
   EXPECT_NE(std::string::npos, log_.Text().find("SetKey Write failed. Reason: Not a master")) << log_.Text();
   EXPECT_FALSE(manager_->DeleteKey("k"));
   EXPECT_NE(std::string::npos, log_.Text().find("DeleteKey Write failed. Reason: Not a master"));

   BecomeMaster();
   // Now master but without any admitted slave. The write is refused before it is applied, which
   // is why neither the version nor the lookup may change, in contrast to a write that is proposed
   // and then times out.
   EXPECT_FALSE(manager_->SetKey("k", "v"));
   EXPECT_NE(std::string::npos, log_.Text().find("SetKey Write failed. Reason: No Quorum")) << log_.Text();
   EXPECT_EQ(before, manager_->GetKvStoreVersion());
   EXPECT_EQ("<absent>", Value("k"));
}

TEST_F(KvStoreMaster, AWriteIsProposedToEverySlaveAndSucceedsAtTheFirstAcknowledgement)
{
   BecomeMaster();
   std::unique_ptr<OvoTest::RawPeer> first = Admit("host-a");
   std::unique_ptr<OvoTest::RawPeer> second = Admit("host-0");
   manager_->WatchKey("k", watched_.Watcher(), true);
   manager_->WatchKey("other", watched_.Watcher(), true);
   const int64_t current = manager_->GetKvStoreVersion();

   // The first write of this mastership: both halves one up.
   const int64_t version = Version(uint32_t(uint64_t(current) >> 32) + 1, uint32_t(current) + 1);
   std::future<bool> written = SetKeyAsync("k", "v1");
   // host-0 was admitted last; waiting for its log line before reading gives a clear failure if
   // the proposal never goes out to it.
   ASSERT_TRUE(log_.WaitForText("Sent proposal to host-0")) << log_.Text();
   const std::string xml = StoreXml(version, {{"k", "v1"}});
   // An update carries only the changed key, not the whole store, and the padding byte is 0. Both
   // slaves must receive identical bytes.
   const std::string proposal = MessageBytes(30, Fields(uint32_t(xml.size()), false, true, false, version) + xml);
   EXPECT_EQ(proposal, NextProposal(*first));
   EXPECT_EQ(proposal, NextProposal(*second));
   // Applied here before the quorum.
   EXPECT_EQ("v1", Value("k"));
   // Only the second slave answers.
   second->Write(Reply(false, true, true, version));
   ASSERT_EQ(std::future_status::ready, written.wait_for(std::chrono::seconds(10))) << log_.Text();
   EXPECT_TRUE(written.get());
   EXPECT_EQ(version, manager_->GetKvStoreVersion());

   // The same key again: the low half alone goes up, and the key's watcher runs once more.
   ASSERT_TRUE(watched_.WaitForCount(1));
   std::future<bool> again = SetKeyAsync("k", "v2");
   const std::string next = NextProposal(*first);
   // The second proposal is read from both streams, though this time only host-a replies, so
   // either slave can complete the quorum of one.
   EXPECT_EQ(NextProposal(*second), next);
   first->Write(Reply(false, true, true, version + 1));
   ASSERT_EQ(std::future_status::ready, again.wait_for(std::chrono::seconds(10))) << log_.Text();
   EXPECT_TRUE(again.get());
   EXPECT_EQ(version + 1, manager_->GetKvStoreVersion());
   const std::string nextXml = StoreXml(version + 1, {{"k", "v2"}});
   EXPECT_EQ(MessageBytes(30, Fields(uint32_t(nextXml.size()), false, true, false, version + 1) + nextXml), next);
   EXPECT_EQ("v2", Value("k"));
   ASSERT_TRUE(watched_.WaitForCount(2));
   EXPECT_EQ(std::vector<std::string>({"k", "k"}), watched_.Keys());
}

TEST_F(KvStoreMaster, NegativeStaleAndMisdirectedAcknowledgementsDoNotEndTheWait)
{
   BecomeMaster();
   std::unique_ptr<OvoTest::RawPeer> slave = Admit("host-a");
   // A listed host's connection that never introduced itself as a slave.
   std::unique_ptr<OvoTest::RawPeer> stranger(new OvoTest::RawPeer(manager_->GetListenPort(), true));
   std::future<bool> written = SetKeyAsync("k", "v");
   ASSERT_TRUE(log_.WaitForText("Sent proposal to host-a")) << log_.Text();
   std::pair<int32_t, std::string> proposal;
   do {
      proposal = ReadMessage(*slave);
   } while (proposal.first != 30 && proposal.first >= 0);
   ASSERT_EQ(30, proposal.first);
   int64_t version = 0;
   std::memcpy(&version, &proposal.second[8], 8);

   // Outside the reply's one size: dropped by the dispatch.
   const std::string good = Reply(false, true, true, version);
   // good starts with the 8-byte header, so substr(8, 15) is the payload less its last byte, and
   // the next line sends the payload with one byte too many. Both are framed with correct lengths,
   // which leaves the stream in step for the replies that follow.
   slave->Write(MessageBytes(31, good.substr(8, 15)));
   slave->Write(MessageBytes(31, good.substr(8) + "x"));
   slave->Write(Reply(false, true, false, version));
   slave->Write(Reply(false, true, true, version + 1));
   slave->Write(Reply(false, true, true, version - 1));
   // A perfect reply, refused only because of the connection it arrives on. Streams are handled
   // independently, so it needs its own wait on the log.
   stranger->Write(Reply(false, true, true, version));
   ASSERT_TRUE(log_.WaitForText("Message of type 31 from  (127.0.0.1) not on a slave's connection - dropped"))
      << log_.Text();
   // This reply was the last one the slave wrote. Replies on one connection are handled in order,
   // so once it is logged the earlier ones have been handled too and can be checked without
   // waiting.
   ASSERT_TRUE(log_.WaitForText("Received ack=1 from host-a for kvstore (version " + std::to_string(version - 1)));
   EXPECT_NE(std::string::npos,
             log_.Text().find("Received ack=0 from host-a for kvstore (version " + std::to_string(version) + ")"));
   for (const char* line : {"Bad length (15 != 16) for OVO_SM_KVSTORE_PROPOSAL_REPLY",
                            "Bad length (17 != 16) for OVO_SM_KVSTORE_PROPOSAL_REPLY"}) {
      EXPECT_NE(std::string::npos, log_.Text().find(line)) << line;
   }
   EXPECT_TRUE(StillWaiting(written));

   // Accepting this reply also shows that the malformed messages did not cost the slave its
   // connection.
   slave->Write(good);
   ASSERT_EQ(std::future_status::ready, written.wait_for(std::chrono::seconds(10))) << log_.Text();
   EXPECT_TRUE(written.get());
}

TEST_F(KvStoreMaster, WithoutAReplyTheWriteFailsAfterTheQuorumTimeoutAndStaysApplied)
{
   BecomeMaster();
   std::unique_ptr<OvoTest::RawPeer> slave = Admit("host-a");
   // The main loop's wait; the writer's comes on top.
   ASSERT_TRUE(WaitUntil([&]() { return clock_.WaitingCount() >= 1; }));
   // The baseline must be taken before the write. Only a count above it shows that the writer has
   // entered its wait; advancing the clock earlier could move time before the writer's deadline is
   // set, and the timeout would then not be reached.
   const size_t waiting = clock_.WaitingCount();
   std::future<bool> written = SetKeyAsync("k", "v");
   ASSERT_TRUE(log_.WaitForText("Sent proposal to host-a")) << log_.Text();
   // 24 is the header plus the fixed fields. The 8-byte result for a closed stream fails this
   // check.
   ASSERT_LE(24u, NextProposal(*slave).size());
   // Just short of ten seconds the writer still waits.
   ASSERT_TRUE(WaitUntil([&]() { return clock_.WaitingCount() > waiting; }));
   // 9.999 seconds have passed after this step, and 10.002 after the next one, so the two checks
   // sit on either side of the ten-second limit.
   clock_.Advance(10 * kSecond - 1000);
   EXPECT_TRUE(StillWaiting(written));
   clock_.Advance(3000);
   ASSERT_EQ(std::future_status::ready, written.wait_for(std::chrono::seconds(10))) << log_.Text();
   EXPECT_FALSE(written.get());
   EXPECT_NE(std::string::npos, log_.Text().find("Timed out awaiting quorum"));
   EXPECT_NE(std::string::npos, log_.Text().find("No quorum to accept the proposal"));
   EXPECT_EQ("v", Value("k"));
   // And persisted.
   EXPECT_TRUE(log_.WaitForText("StoreDone Wrote kv-store version " + std::to_string(manager_->GetKvStoreVersion())))
      << log_.Text();
}

TEST_F(KvStoreMaster, DeletingProposesTheKeyAloneAndAnAbsentKeyProposesNothing)
{
   BecomeMaster();
   std::unique_ptr<OvoTest::RawPeer> slave = Admit("host-a");
   // Had this call proposed anything, NextProposal below would return that message first instead
   // of the write of k.
   EXPECT_FALSE(manager_->DeleteKey("k"));
   EXPECT_NE(std::string::npos, log_.Text().find("Cannot delete non-existent key k"));

   std::future<bool> written = SetKeyAsync("k", "v");
   ASSERT_TRUE(log_.WaitForText("Sent proposal to host-a")) << log_.Text();
   std::string proposal = NextProposal(*slave);
   int64_t version = 0;
   std::memcpy(&version, &proposal[16], 8);
   slave->Write(Reply(false, true, true, version));
   ASSERT_TRUE(written.get());

   // Watched only after the write has completed, so the single call expected at the end belongs to
   // the deletion.
   manager_->WatchKey("k", watched_.Watcher(), true);
   std::future<bool> deleted = DeleteKeyAsync("k");
   const std::string xml = StoreXml(version + 1, {{"k", ""}});
   // A deletion sets both the delete and the update flag and names the key with an empty value. It
   // takes the next sequence number like any other write.
   EXPECT_EQ(MessageBytes(30, Fields(uint32_t(xml.size()), true, true, false, version + 1) + xml),
             NextProposal(*slave));
   slave->Write(Reply(true, true, true, version + 1));
   EXPECT_TRUE(deleted.get());
   EXPECT_EQ("<absent>", Value("k"));
   ASSERT_TRUE(watched_.WaitForCount(1));
   EXPECT_EQ(std::vector<std::string>({"k"}), watched_.Keys());
}

// host-b, slave of host-c.
using KvStoreSlave = WithMasterPeer<KvStoreFixture>;

TEST_F(KvStoreSlave, AppliesOnlyDirectSuccessorsAndAnswersEachProposalItTakes)
{
   BecomeSlave();
   manager_->WatchKey("a", watched_.Watcher(), true);
   manager_->WatchKey("b", watched_.Watcher(), true);
   manager_->WatchKey("c", watched_.Watcher(), true);
   const int64_t c = manager_->GetKvStoreVersion();
   const uint32_t high = uint32_t(uint64_t(c) >> 32);
   const uint32_t low = uint32_t(c);
   const int64_t first = c + 1;
   // After the deletion below the slave holds low + 3.
   const int64_t nextMaster = Version(high + 1, low + 4);

   struct Case {
      std::string what;
      std::string message;
      // Empty: no reply.
      std::string reply;
      std::map<std::string, std::string> keys;
      int64_t version;
   };
   // Each step builds on the state left by the ones before it, so the order matters. A refused
   // version is offered again later: first + 1 fails with ack 0 three times and then succeeds,
   // which shows that a failed proposal does not use up its number. Every step with an empty reply
   // is followed, sooner or later, by one with a reply, so an unwanted answer would be read in its
   // place and fail the comparison.
   const Case cases[] = {
      {"a full store, the next sequence number", Proposal(false, false, first, StoreXml(first, {{"a", "1"}, {"b", "2"}})),
       Reply(false, false, true, first), {{"a", "1"}, {"b", "2"}, {"c", "<absent>"}}, first},
      {"the current version again: held, nothing applied",
       Proposal(false, true, first, StoreXml(first, {{"c", "9"}})), Reply(false, true, true, first),
       {{"a", "1"}, {"b", "2"}, {"c", "<absent>"}}, first},
      {"two ahead: rejected without a reply", Proposal(false, true, first + 2, StoreXml(first + 2, {{"c", "9"}})), "",
       {{"c", "<absent>"}}, first},
      {"a payload shorter than its fixed fields: dropped", MessageBytes(30, Fields(0, false, true, false, first).substr(0, 15)),
       "", {}, first},
      {"a declared length beyond the payload: dropped",
       Proposal(false, true, first + 1, StoreXml(first + 1, {{"c", "9"}}), 4000), "", {{"c", "<absent>"}}, first},
      {"nothing deserialises: ack 0", Proposal(false, true, first + 1, "<not xml"), Reply(false, true, false, first + 1),
       {{"c", "<absent>"}}, first},
      {"the store's own version differs: ack 0",
       Proposal(false, true, first + 1, StoreXml(first + 7, {{"c", "9"}})), Reply(false, true, false, first + 1),
       {{"c", "<absent>"}}, first},
      {"another fault domain: not persisted, ack 0",
       Proposal(false, true, first + 1, StoreXml(first + 1, {{"c", "9"}}, "fd-2")),
       Reply(false, true, false, first + 1), {{"c", "<absent>"}}, first},
      {"an update changes its keys alone", Proposal(false, true, first + 1, StoreXml(first + 1, {{"a", "10"}})),
       Reply(false, true, true, first + 1), {{"a", "10"}, {"b", "2"}}, first + 1},
      {"a deletion of a key not held: ack 0", Proposal(true, true, first + 2, StoreXml(first + 2, {{"q", ""}})),
       Reply(true, true, false, first + 2), {{"a", "10"}, {"b", "2"}}, first + 1},
      {"a deletion of two keys: ack 0",
       Proposal(true, true, first + 2, StoreXml(first + 2, {{"a", ""}, {"b", ""}})),
       Reply(true, true, false, first + 2), {{"a", "10"}, {"b", "2"}}, first + 1},
      {"a deletion of a held key", Proposal(true, true, first + 2, StoreXml(first + 2, {{"b", ""}})),
       Reply(true, true, true, first + 2), {{"a", "10"}, {"b", "<absent>"}}, first + 2},
      {"the next election number with a gap in the sequence: rejected",
       Proposal(false, false, nextMaster + 1, StoreXml(nextMaster + 1, {{"c", "3"}})), "", {}, first + 2},
      {"the first write of the next master, both halves one up, a full store replacing every key",
       Proposal(false, false, nextMaster, StoreXml(nextMaster, {{"c", "3"}})), Reply(false, false, true, nextMaster),
       {{"a", "<absent>"}, {"b", "<absent>"}, {"c", "3"}}, nextMaster},
   };
   for (const Case& step : cases) {
      SCOPED_TRACE(step.what);
      masterConnection_->Write(step.message);
      // A step without a reply is checked by the next one's: replies come in order.
      if (!step.reply.empty()) {
         // 24 bytes is one whole reply. Once it has arrived, the proposal's effect must already be
         // visible in the lookup and the version.
         EXPECT_EQ(step.reply, masterConnection_->ReadExactly(24)) << log_.Text();
         for (const auto& key : step.keys) {
            EXPECT_EQ(key.second, Value(key.first)) << key.first;
         }
         EXPECT_EQ(step.version, manager_->GetKvStoreVersion());
      }
   }
   EXPECT_NE(std::string::npos,
             log_.Text().find("Reject out of order proposal (Current: " + std::to_string(first) +
                              ", New: " + std::to_string(first + 2) + "). Instead fetch the full kvstore version"));
   EXPECT_NE(std::string::npos, log_.Text().find("Bad length (15 < 16) for OVO_MS_KVSTORE_PROPOSAL message"));
   // The logged lengths include the 16 fixed bytes on both sides: the real payload size against 16
   // + 4000 = 4016.
   const std::string declared = StoreXml(first + 1, {{"c", "9"}});
   EXPECT_NE(std::string::npos, log_.Text().find("Key value store proposal has wrong length: " +
                                                 std::to_string(16 + declared.size()) + " != 4016"));
   EXPECT_NE(std::string::npos, log_.Text().find("Delete a non-existent key q (version " + std::to_string(first + 2)));
   // a: set, changed, deleted; b: set, deleted; c: set; one call each time.
   ASSERT_TRUE(watched_.WaitForCount(6));
   std::map<std::string, int> calls;
   for (const std::string& key : watched_.Keys()) {
      ++calls[key];
   }
   EXPECT_EQ((std::map<std::string, int>{{"a", 3}, {"b", 2}, {"c", 1}}), calls);
}

TEST_F(KvStoreSlave, TakesNoProposalOffAnotherConnectionAndWritesNothingItself)
{
   BecomeSlave();
   const int64_t c = manager_->GetKvStoreVersion();
   // A slave listens as well, so another host can connect and offer a proposal that is valid in
   // everything but its connection.
   manager_->Listen();
   OvoTest::RawPeer other(manager_->GetListenPort(), true);
   other.Write(Proposal(false, true, c + 1, StoreXml(c + 1, {{"a", "1"}})));
   ASSERT_TRUE(log_.WaitForText("Message of type 30 from  (127.0.0.1) not on the master connection - dropped"))
      << log_.Text();
   EXPECT_EQ(c, manager_->GetKvStoreVersion());
   EXPECT_EQ("<absent>", Value("a"));

   EXPECT_FALSE(manager_->SetKey("a", "1"));
   EXPECT_NE(std::string::npos, log_.Text().find("SetKey Write failed. Reason: Not a master"));
   EXPECT_EQ("<absent>", Value("a"));
   // The master's own proposal is still taken.
   masterConnection_->Write(Proposal(false, true, c + 1, StoreXml(c + 1, {{"a", "1"}})));
   EXPECT_EQ(Reply(false, true, true, c + 1), masterConnection_->ReadExactly(24));
   EXPECT_EQ("1", Value("a"));
}

} // namespace
