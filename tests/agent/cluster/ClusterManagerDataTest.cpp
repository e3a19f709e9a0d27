/*
 * Runs a real ClusterManagerImpl over a temporary install root and checks how it takes, refuses,
 * stores and publishes host lists, configurations, VM metadata and key-value stores. Helpers build
 * the objects and their file forms, Stored names what is present before start, and DataManager
 * writes that, starts the manager and tears it down. Tests hand values in as the server (Set
 * calls) or as a peer (New calls), then compare versions, files, fetch replies, log text and
 * recorded notifications. Files are written in the background and must be polled for. Install root
 * and application configuration are process-wide, so one DataManager must end before the next
 * starts.
 */
#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterSerialization.h"
#include "agent/cluster/VmMetadataUtils.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "common/InstallPaths.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/agent/cluster/ConfigurationFormText.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/OptionalFields.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Ivex::Cluster::VmMetadataUtils::QuickDictionary;
using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Lattix::Ref;
using DictionaryEntries = Plexo::DataArray<Ivex::DictionaryEntry>;

// The id on the first line of the stored "hostlist" file, which makes the manager under test this
// host. Metadata gives the same host dictionary index 2, so a lookup of host 2 must yield this id.
constexpr const char* kOwnId = "host-b";

// The inventory's compatibility-matrix changes and backup requests, recorded.
class DataInventory : public FakeInventory {
public:
   // One accepted call. The Refs are kept rather than copies of the contents, so a test can
   // compare pointers and prove that the manager passed on the very matrix it holds or received.
   struct MatrixChange {
      Ref<Ivex::VmCompatMatrix> matrix;
      Ref<DictionaryEntries> deletedVms;
      Ref<DictionaryEntries> deletedHosts;
      Ref<QuickDictionary> dictionary;
      bool full;
   };

   // Stands in for an inventory that would assert on bad input: a breach is counted here and the
   // test goes on, so it can be reported as a failed expectation. For example, a partial update
   // that arrives before any full matrix raises BrokenChanges and never shows up in MatrixChanges.
   void QueueVmCompatMatrixChange(const Ref<Ivex::VmCompatMatrix>& matrix, const Ref<DictionaryEntries>& deletedVms,
                                  const Ref<DictionaryEntries>& deletedHosts, const Ref<QuickDictionary>& dictionary,
                                  bool full) override
   {
      // lock_ is inherited, so the same mutex guards this class's records and whatever the base
      // keeps under it.
      std::lock_guard<std::mutex> guard(lock_);
      // What the inventory asserts: a matrix and a dictionary, and an update
      // only to a matrix it holds.
      if (!matrix || !dictionary || (!full && !holdsMatrix_)) {
         ++brokenChanges_;
         return;
      }
      // Set by the first accepted change, which must be a full one, and never cleared. From then
      // on partial updates are accepted for the life of this object.
      holdsMatrix_ = true;
      matrixChanges_.push_back(MatrixChange{matrix, deletedVms, deletedHosts, dictionary, full});
      Changed();
   }
   // Changes the inventory would have ended the agent on.
   int BrokenChanges()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return brokenChanges_;
   }
   void RequestStateBackup() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++backups_;
      Changed();
   }
   // Returns a copy made under the lock, so a test can walk the list while the manager queues
   // further changes.
   std::vector<MatrixChange> MatrixChanges()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return matrixChanges_;
   }
   // Waits for exactly this count. If a second backup request slips in before the check, waiting
   // for 1 no longer succeeds, which also catches surplus requests.
   bool WaitForBackups(int count)
   {
      return WaitFor([&]() { return backups_ == count; });
   }
   int Backups()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return backups_;
   }

private:
   std::vector<MatrixChange> matrixChanges_;
   bool holdsMatrix_ = false;
   int brokenChanges_ = 0;
   int backups_ = 0;
};

// The versions of the configurations applied, in order.
class AppliedConfigs : public NotificationHandler<ClusterConfigChange>, public Lattix::ObjectImpl {
public:
   void Handle(const Notification<ClusterConfigChange>* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Only the first change of a notification is read, so its list must not be empty and its
      // config must be set.
      versions_.push_back(notification->changes.front()->config->GetVersion());
   }
   std::vector<int64_t> Versions()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return versions_;
   }

private:
   std::mutex lock_;
   std::vector<int64_t> versions_;
};

// The host ids of each membership change published, in order.
class Memberships : public NotificationHandler<Ivex::Notifications::ClusterMembershipChange>,
                    public Lattix::ObjectImpl,
                    public Recorder {
public:
   void Handle(const Notification<Ivex::Notifications::ClusterMembershipChange>* notification) override
   {
      std::vector<std::string> ids;
      const Plexo::DataArray<Ivex::HostInfo>* hosts = notification->changes.front()->hosts.Get();
      // A change without a host array is recorded as an empty id list and not skipped, so the
      // number of entries still equals the number of notifications.
      for (int32_t i = 0; hosts != nullptr && i < hosts->GetLength(); ++i) {
         ids.push_back(hosts->GetAt(i)->GetHostId());
      }
      // The ids are gathered before the lock is taken; it covers just the append and the signal to
      // waiting tests.
      std::lock_guard<std::mutex> guard(lock_);
      changes_.push_back(ids);
      Changed();
   }
   // Accepts more changes than asked for, unlike WaitForBackups, because the caller compares the
   // complete sequence afterwards and would see a surplus there.
   bool WaitForChanges(size_t count)
   {
      return WaitFor([&]() { return changes_.size() >= count; });
   }
   std::vector<std::vector<std::string>> Changes()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return changes_;
   }

private:
   std::vector<std::vector<std::string>> changes_;
};

std::vector<Ref<Ivex::HostInfo>> HostInfos(const std::vector<std::string>& ids)
{
   std::vector<Ref<Ivex::HostInfo>> hosts;
   int last = 1;
   for (const std::string& id : ids) {
      hosts.push_back(OvoTest::MakeHostInfo(id, OvoTest::HostThumbprint(), {"127.0.0." + std::to_string(last++)}));
   }
   return hosts;
}

// The default has two hosts while the list DataManager stores has three, so installing a default
// list shows as host-c disappearing and can't be confused with the stored one.
Ref<Ivex::HostList> List(const std::string& faultDomainId, int64_t version,
                         const std::vector<std::string>& ids = {"host-a", kOwnId})
{
   return OvoTest::MakeHostList(faultDomainId, version, HostInfos(ids));
}

Ref<Ivex::ConfigInfoEx> Config(const std::string& faultDomainId, int64_t version)
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   // The parts the type requires.
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetEnabled(true);
   config->SetQavConfig(qav.Get());
   Ref<Plexo::Any> brx;
   // This part is created through the type map by its type name and comes back as a generic
   // object, hence the cast to DynamicData. A name the map doesn't know, or an object of another
   // kind, would leave the configuration without this required part.
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType("zeb.cluster.BrxConfigInfo"))
      ->CreateInstance(brx);
   config->SetBrxConfig(dynamic_cast<Plexo::DynamicData*>(brx.Get()));
   config->SetVmSwapPlacement("vmDirectory");
   config->SetFaultDomainId(faultDomainId);
   config->SetVersion(version);
   return config;
}

// Holds no key-value pairs; a domain and a version are enough where a test only follows which
// store is current.
Ref<Ivex::KvStore> Store(const std::string& faultDomainId, int64_t version)
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId(faultDomainId);
   store->SetVersion(version);
   return store;
}

Ref<Ivex::DictionaryEntry> Entry(int32_t index, const std::string& name)
{
   Ref<Ivex::DictionaryEntry> entry(Ivex::DictionaryEntry::Create());
   entry->SetIndex(index);
   entry->SetName(name);
   return entry;
}

// The map puts entries in ascending index order and can't hold an index twice. A test that needs
// duplicate indexes has to append to the array itself, as the QuickDictionary test does.
Ref<DictionaryEntries> Entries(const std::map<int32_t, std::string>& entries)
{
   Ref<DictionaryEntries> array(DictionaryEntries::Create());
   for (const auto& entry : entries) {
      array->Append(Entry(entry.first, entry.second).Get());
   }
   return array;
}

// Sets only the index, leaving the compatibility mask unset. An empty list of indexes gives an
// empty array, not a null one.
Ref<Plexo::DataArray<Ivex::VmCompatibility>> Compat(const std::vector<int32_t>& indexes)
{
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> array(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   for (int32_t index : indexes) {
      Ref<Ivex::VmCompatibility> compat(Ivex::VmCompatibility::Create());
      compat->SetIndex(index);
      array->Append(compat.Get());
   }
   return array;
}

Ref<Ivex::VmProtectionList> Protected(const std::vector<int32_t>& indexes)
{
   Ref<Ivex::VmProtectionList> list(Ivex::VmProtectionList::Create());
   list->SetVms(Plexo::Array<int32_t>::FromList(indexes));
   return list;
}

// The parts of a metadata object or update.
struct MetadataParts {
   // Dictionary index to VM name. The three lists below refer to VMs by these indexes, but nothing
   // ties them together: a test may leave a listed VM out of a matrix on purpose.
   std::map<int32_t, std::string> vms;
   std::vector<int32_t> restart;
   std::vector<int32_t> glissen;
   std::vector<int32_t> protectedVms;
};

// Serves both the full metadata and the update type, which share these setters. The dictionary
// always lists host-a as 1 and host-b as 2, even in an update, so an update meant to delete a host
// has to replace the host array or it lists that host again. Deletions are not set here; the
// caller adds them.
template <class T>
Ref<T> Metadata(const std::string& faultDomainId, int64_t version, const MetadataParts& parts)
{
   Ref<T> metadata(T::Create());
   metadata->SetFaultDomainId(faultDomainId);
   metadata->SetVersion(version);
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(Entries({{1, "host-a"}, {2, kOwnId}}).Get());
   dictionary->SetVms(Entries(parts.vms).Get());
   metadata->SetDictionary(dictionary.Get());
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   matrix->SetRestartCompat(Compat(parts.restart).Get());
   matrix->SetGlissenCompat(Compat(parts.glissen).Get());
   metadata->SetCompatMatrix(matrix.Get());
   metadata->SetProtectionList(Protected(parts.protectedVms).Get());
   return metadata;
}

// VM 5 is missing from the glissen list on purpose, while all three VMs have restart entries and
// are protected. The two arrays thus differ, and after deleting 7 and 9 the restart list keeps an
// entry while the glissen list becomes empty.
Ref<Ivex::VirtualMachineMetadata> FullMetadata(const std::string& faultDomainId, int64_t version)
{
   return Metadata<Ivex::VirtualMachineMetadata>(faultDomainId, version,
                                                 {{{5, "vm5"}, {7, "vm7"}, {9, "vm9"}}, {5, 7, 9}, {7, 9}, {5, 7, 9}});
}

Ref<OVOData> Compress(const std::string& text)
{
   Ref<OVOData> data;
   // An EXPECT and not an ASSERT, because gtest's fatal assertions can only be used in functions
   // that return void. After a failure the caller carries on with whatever data holds.
   EXPECT_TRUE(Ivex::Cluster::CompressText(text, data));
   return data;
}

// A compressed persisted file: the uncompressed length as a little-endian
// word, then the zlib stream.
std::string CompressedFile(const std::string& text)
{
   Ref<OVOData> data = Compress(text);
   // The length is that of the uncompressed text, not of the stream behind it. It is copied in the
   // machine's own byte order, the same way Inflate reads it back.
   uint32_t length = static_cast<uint32_t>(text.size());
   std::string word(4, '\0');
   std::memcpy(&word[0], &length, 4);
   return word + data->ToText();
}

// The text of a compressed file; empty when it does not inflate.
std::string Inflate(const std::string& file)
{
   // A file too short for its length word counts as not inflating. That makes the function usable
   // in a polling loop, where the file may not have been written yet.
   if (file.size() < 4) {
      return "";
   }
   uint32_t length = 0;
   std::memcpy(&length, file.data(), 4);
   // Everything after the four length bytes is taken as the stream, with the stored word as the
   // expected size. Failure and an empty text both come back as "", so callers wait for a text
   // they know is not empty.
   OVOData data(file.data() + 4, static_cast<uint32_t>(file.size() - 4), true, length);
   std::string text;
   return Ivex::Cluster::UncompressText(data, text) ? text : "";
}

std::string Serialized(const Plexo::DataObject* object) { return Ivex::Cluster::SerializeObject(object); }

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". Tests use it to show that a log line came exactly once more, where a plain find would be
// satisfied by an older line.
size_t CountOf(const std::string& text, const std::string& fragment)
{
   size_t count = 0;
   for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
      ++count;
   }
   return count;
}

// Keeps the order of the list, which the tests compare as well. The list must have a host array
// without null entries.
std::vector<std::string> HostIds(const Ivex::HostList& list)
{
   std::vector<std::string> ids;
   for (int32_t i = 0; i < list.GetHosts()->GetLength(); ++i) {
      ids.push_back(list.GetHosts()->GetAt(i)->GetHostId());
   }
   return ids;
}

// The persisted state a manager starts from: "hostlist" (own id host-b, hosts
// host-a, host-b, host-c) unless absent, and any further files by name.
struct Stored {
   // Nearly every test builds on these defaults: a list of fd-1 at version 3, so a peer needs
   // version 4 to replace it and version 3 is refused.
   std::string faultDomainId = "fd-1";
   int64_t version = 3;
   bool hostList = true;
   // Written after the generated host list, so an entry named "hostlist" replaces that list. The
   // test of deeply nested values depends on this.
   std::map<std::string, std::string> files;
   // Made in place of files, so that reading them fails.
   std::vector<std::string> directories;
};

// A started cluster manager over a temporary install root. Its election sits
// on a virtual network that never runs; its writes land in the root.
class DataManager {
public:
   explicit DataManager(const Stored& stored = Stored()) : savedRoot_(GetInstallPath(""))
   {
      // savedRoot_ already holds the previous root here, as members are initialised before the
      // body runs. The new root must be in place before the manager starts, because the manager
      // loads its files from below it.
      SetInstallRoot(directory_.Path());
      if (stored.hostList) {
         Ref<Ivex::HostList> list = List(stored.faultDomainId, stored.version, {"host-a", kOwnId, "host-c"});
         directory_.Write("hostlist", OvoTest::HostListFileText(kOwnId, list.Get()));
      }
      // All files and directories have to exist before Init and Start, which load them; anything
      // written later would not be seen as stored state.
      for (const auto& file : stored.files) {
         directory_.Write(file.first, file.second);
      }
      for (const std::string& name : stored.directories) {
         ::mkdir(directory_.File(name).c_str(), 0700);
      }
      // Gives the manager the port held by port_ through the shared application configuration, so
      // this has to come before the manager is created.
      OvoTest::CommonTestApp::Get().Rewrite("<ovo><tcpPort>" + std::to_string(port_.Port()) + "</tcpPort></ovo>");
      ClusterManagerParts parts;
      parts.inventory = &inventory_;
      parts.masterRole = &masterRole_;
      // The lambda captures this, so the DataManager must outlive any call the election makes to
      // it. The destructor sees to that by stopping the manager first.
      parts.electionDatagram = [this]() { return network_.Attach("127.0.0.2"); };
      manager_ = new ClusterManagerImpl(parts);
      manager_->Init();
      manager_->Start();
      // Registered after Start, so nothing published during start-up is recorded. Applied()
      // therefore lists just the configurations a test handed in: with version 5 stored and
      // version 5 handed in again, it stays empty.
      Notification<ClusterConfigChange>::AddListener(applied_.Get());
   }
   ~DataManager()
   {
      // Listeners are registered for the whole process, so this one has to go or later managers
      // would report to it.
      Notification<ClusterConfigChange>::RemoveListener(applied_.Get());
      network_.Shutdown();
      // Stores still queued would write below the install root as it is when they run, the next
      // case's; once stopped, the manager may never run them.
      EXPECT_TRUE(WaitUntil([this]() { return StoresIdle(); }));
      // The root is restored only after the manager has stopped, so that its last writes still
      // land in the temporary directory.
      manager_->Stop();
      SetInstallRoot(savedRoot_);
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   // With these operators a DataManager gives two views: "manager->" reaches the
   // ClusterManagerImpl, "manager." the helpers below. Where a test holds a
   // unique_ptr<DataManager>, "->" reaches the helpers instead.
   ClusterManagerImpl& operator*() { return *manager_; }
   ClusterManagerImpl* operator->() { return manager_.Get(); }

   // Reads the state from the text of the persistence's dump. The wording must match exactly, and
   // the newline ends the count so nothing can follow the 0. If the dump's format changes, this
   // never becomes true and every DataManager's destructor reports a failure.
   bool StoresIdle()
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      manager_->GetPersistence()->Dump(writer.Get(), "");
      return writer->GetString().find("storeDataThreadRunning=false storeCount=0\n") != std::string::npos;
   }
   std::string File(const std::string& name) { return OvoTest::TempDir::Read(directory_.File(name)); }
   std::string Path(const std::string& name) { return directory_.File(name); }
   // Waits for the file to hold the contents.
   bool WaitForFile(const std::string& name, const std::string& contents)
   {
      // Reads the file again on each attempt, as the write happens in the background and a first
      // look may find old or partial contents.
      return WaitUntil([&]() { return File(name) == contents; });
   }
   bool WaitForCompressedFile(const std::string& name, const std::string& text)
   {
      // Compares the inflated text, so a test need not know the exact compressed bytes.
      return WaitUntil([&]() { return Inflate(File(name)) == text; });
   }

   // Hands back the manager's current object itself. Comparing the pointer before and after a call
   // shows whether the list was replaced, even by one with equal contents or the same version 0.
   Ref<Ivex::Cluster::ClusterHostList> HostList()
   {
      Ref<Ivex::Cluster::ClusterHostList> list;
      manager_->GetHostList(list);
      return list;
   }
   // Tells two states apart: -1 means the manager has no configuration object, 0 that it holds an
   // empty one, which is what a start without a file gives.
   int64_t ConfigVersion()
   {
      Ref<Ivex::ConfigInfoEx> config;
      manager_->GetClusterConfig(config);
      return config ? config->GetVersion() : -1;
   }
   Ref<Ivex::VirtualMachineMetadata> VmMetadata()
   {
      Ref<Ivex::VirtualMachineMetadata> metadata;
      manager_->GetVmMetadata(metadata);
      return metadata;
   }
   // The version the election advertises next for the type, read from its dump.
   int64_t PendingVersion(int32_t type)
   {
      // Indexed by the type number that the tests and the New calls use: 0 host list, 1
      // configuration, 2 VM metadata, 3 key-value store. The order must not change.
      static const char* const kNames[] = {"hostlist", "cluster-config", "vm-metadata", "kv-store"};
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      manager_->GetElection()->Dump(writer.Get(), "");
      const std::string dump = writer->GetString();
      const std::string name = kNames[type];
      std::string key = "version[" + name + "]: ";
      if (dump.find("version change pending:") != std::string::npos) {
         size_t end = dump.find('\n', dump.find("version change pending:"));
         // Cuts the dump at the end of the line that announces the pending change, so a version
         // printed further down can't be taken for a pending one.
         std::string pending = dump.substr(0, end);
         size_t at = pending.find("newVersion[" + name + "]: ");
         // While a change is pending, a type it doesn't name counts as version 0. Without a
         // pending change, a missing name gives -1 below.
         if (at == std::string::npos) {
            return 0;
         }
         // Skips the whole key: "newVersion[" has 11 characters and "]: " has 3, which with the
         // name makes name.size() + 14. For "hostlist" that is 8 + 14 = 22 characters before the
         // number. std::stoll stops at the first character that is no digit.
         return std::stoll(pending.substr(at + name.size() + 14));
      }
      // The search is case-sensitive, so "version[hostlist]: " doesn't match inside
      // "newVersion[hostlist]: ".
      size_t at = dump.find(key);
      return at == std::string::npos ? -1 : std::stoll(dump.substr(at + key.size()));
   }
   bool LocalStoreInaccessible()
   {
      return (manager_->GetElection()->GetFlags() & Ivex::Cluster::LocalStoreInaccessible) != 0;
   }

   // The version starts at -1 so that a builder that was never called differs from an answer of
   // version 0, which is how the manager says it lacks the requested version.
   struct Answer {
      int64_t actualVersion = -1;
      bool hasData = false;
      std::string bytes;
   };
   // Calls the manager's fetch with a builder that records its arguments and makes no message, so
   // reply is left as it was. The answer is returned as soon as the fetch call ends, so the
   // builder must have run by then. It also checks that type and requested version arrive
   // unchanged.
   Answer Fetch(int32_t type, int64_t requestedVersion)
   {
      Answer answer;
      ClusterPersistence::ReplyBuilder builder = [&](int32_t repliedType, int64_t requested, int64_t actual,
                                                     const OVOData* data, Ref<MsgLib::Msg>&) {
         EXPECT_EQ(type, repliedType);
         EXPECT_EQ(requestedVersion, requested);
         answer.actualVersion = actual;
         answer.hasData = data != nullptr;
         // The bytes are copied out, so the answer stays valid whatever becomes of data after the
         // call.
         answer.bytes = data != nullptr ? data->ToText() : "";
      };
      Ref<MsgLib::Msg> reply;
      switch (type) {
      case ClusterPersistence::HOSTLIST:
         manager_->FetchHostList(type, requestedVersion, builder, reply);
         break;
      case ClusterPersistence::CLUSTER_CONFIG:
         manager_->FetchClusterConfig(type, requestedVersion, builder, reply);
         break;
      case ClusterPersistence::VM_METADATA:
         manager_->FetchVmMetadata(type, requestedVersion, builder, reply);
         break;
      default:
         manager_->FetchKvStore(type, requestedVersion, builder, reply);
         break;
      }
      return answer;
   }

   // A peer's value as the persistence hands it over.
   void PeerClusterConfig(const Ref<Ivex::ConfigInfoEx>& config)
   {
      // The announced version is the object's own, so the manager sees a consistent value. Tests
      // of a mismatch call the New methods directly with a different number.
      std::string text = Serialized(config.Get());
      Ref<OVOData> data = Compress(text);
      manager_->NewClusterConfig(1, config->GetVersion(), data->GetBuffer(), data->GetLength(), true,
                                 data->GetUncompressedLength());
   }
   void PeerHostList(const Ref<Ivex::HostList>& list)
   {
      std::string text = Serialized(list.Get());
      // Host lists travel as plain text, with the compressed flag false and a stated length of 0.
      // The manager refuses a compressed one, whereas configurations and metadata are refused when
      // not compressed.
      manager_->NewHostList(0, list->GetVersion(), text.data(), static_cast<uint32_t>(text.size()), false, 0);
   }
   void PeerVmMetadata(const Ref<Ivex::VirtualMachineMetadata>& metadata)
   {
      // Serializes whatever the object holds, including a protection list if the test left one in.
      // What a peer sends and what the manager stores can therefore differ.
      std::string text = Serialized(metadata.Get());
      Ref<OVOData> data = Compress(text);
      manager_->NewVmMetadata(2, metadata->GetVersion(), data->GetBuffer(), data->GetLength(), true,
                              data->GetUncompressedLength());
   }

   std::vector<int64_t> Applied() { return applied_->Versions(); }

   // Members are built in this order and destroyed in reverse. The raised level and the log
   // capture come first, so they cover the manager's start and its end; many tests look for lines
   // that a higher level might drop.
   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
   DataInventory inventory_;

private:
   OvoTest::TempDir directory_;
   std::string savedRoot_;
   HeldPort port_;
   OvoTest::TestClock clock_;
   // Takes the clock's address, so clock_ has to be declared before it and thus outlive it.
   OvoTest::VirtualElectionNetwork network_{&clock_};
   OvoTest::FakePingSockets pingSockets_;
   FakeMasterRole masterRole_;
   Ref<AppliedConfigs> applied_{new AppliedConfigs};
   // Declared last so that it is released first: the inventory, the master role and the network it
   // was given pointers or callbacks to are still alive at that point.
   Ref<ClusterManagerImpl> manager_;
};

class ClusterManagerData : public ::testing::Test {
protected:
   // Runs once before the first test of the suite. The plain QuickDictionary tests don't use this
   // fixture and call StartProcess themselves.
   static void SetUpTestSuite() { StartProcess(); }
};

// Leaves the default host list of fd-1 at version 3 in place, so an object is kept at start only
// if it belongs to fd-1 as well.
Stored WithFiles(const std::map<std::string, std::string>& files)
{
   Stored stored;
   stored.files = files;
   return stored;
}

TEST_F(ClusterManagerData, AHostListIsInstalledOnlyWhenNewerOrBothAreVersionZeroAndAPeersMustMatchTheFaultDomain)
{
   // One row is one manager started from a stored list, and one list handed to it. The line must
   // be logged whether the list is installed or not.
   struct Case {
      const char* name;
      std::string currentDomain;
      int64_t currentVersion;
      std::string domain;
      int64_t version;
      bool fromApi;
      bool installed;
      std::string line;
   };
   // The log continues a message's further lines with "--> ".
   const std::string currentHosts = "host-a->host-a.cluster.test->127.0.0.1\n--> host-b->host-b.cluster.test->127.0.0.2\n"
                                    "--> host-c->host-c.cluster.test->127.0.0.3\n";
   // The "Old host version" line reports the comparison and not its outcome: it is expected for 3
   // >? 3, which is refused, and also for 4 >? 3, which is installed. A fault domain decides
   // before the version does: fd-2 at version 9 from a peer is refused, fd-2 at version 1 from the
   // API replaces fd-1 at version 3.
   const Case cases[] = {
      {"a peer's list of another fault domain", "fd-1", 3, "fd-2", 9, false, false,
       "ignoring update because new faultDomainId fd-2 does not match mine(fd-1)"},
      {"the same list from the API, older", "fd-1", 3, "fd-2", 1, true, true, "Fault domain id changed from fd-1 to fd-2"},
      {"a peer's equal version", "fd-1", 3, "fd-1", 3, false, false, "Old host version (3 >? 3)"},
      {"the API's equal version", "fd-1", 3, "fd-1", 3, true, false, "Old host version (3 >? 3)"},
      {"a peer's older version", "fd-1", 3, "fd-1", 2, false, false, "Old host version (2 >? 3)"},
      {"a peer's newer version", "fd-1", 3, "fd-1", 4, false, true, "Old host version (4 >? 3)"},
      {"two version-0 lists from the API", "", 0, "", 0, true, true,
       "HA is being unconfigured. Cluster host list is " + currentHosts},
      {"two version-0 lists from a peer", "", 0, "", 0, false, true, "Old host version (0 >? 0)"},
      {"unconfiguring from the API", "fd-1", 3, "", 0, true, true,
       "HA is being unconfigured. Cluster host list is " + currentHosts},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Stored stored;
      stored.faultDomainId = c.currentDomain;
      stored.version = c.currentVersion;
      DataManager manager(stored);
      Ref<Ivex::Cluster::ClusterHostList> before = manager.HostList();
      const std::string beforeFile = manager.File("hostlist");
      Ref<Ivex::HostList> list = List(c.domain, c.version);
      // Serialized before the manager gets the object, so the file and the fetch reply are
      // compared with what was sent, whatever the manager does to the list afterwards.
      const std::string text = Serialized(list.Get());
      if (c.fromApi) {
         manager->SetHostList(list);
      } else {
         manager.PeerHostList(list);
      }
      EXPECT_NE(std::string::npos, manager.log_.Text().find(c.line)) << manager.log_.Text();
      Ref<Ivex::Cluster::ClusterHostList> after = manager.HostList();
      if (!c.installed) {
         // A refused list must leave the very same object in place, which the version alone could
         // not show when both versions are equal.
         EXPECT_EQ(before.Get(), after.Get());
         EXPECT_EQ(c.currentVersion, manager->GetHostListVersion());
         continue;
      }
      ASSERT_NE(before.Get(), after.Get());
      EXPECT_EQ(c.version, after->GetVersion());
      EXPECT_EQ(c.domain, manager->GetFaultDomainId());
      EXPECT_EQ((std::vector<std::string>{"host-a", kOwnId}), HostIds(*after->GetHostList()));
      // Persisted as this host's id and the list; answered to peers without the id.
      EXPECT_TRUE(manager.WaitForFile("hostlist", std::string(kOwnId) + "\n" + text)) << manager.File("hostlist");
      EXPECT_TRUE(manager.inventory_.WaitForBackups(1));
      // The reply holds only the list's text. The id line in the file names the local host, so it
      // would be wrong for any peer.
      DataManager::Answer answer = manager.Fetch(0, c.version);
      EXPECT_EQ(c.version, answer.actualVersion);
      EXPECT_EQ(text, answer.bytes);
      // The election must advertise the installed version next, so that peers learn of the newer
      // list.
      EXPECT_EQ(c.version, manager.PendingVersion(0));
   }
}

TEST_F(ClusterManagerData, UnknownEntriesOfAbsentHostsGoAndAKnownHostKeepsItsCurrentEntryMarkedUnknown)
{
   for (bool fromApi : {true, false}) {
      SCOPED_TRACE(fromApi ? "from the API" : "from a peer");
      DataManager manager;
      Ref<Ivex::HostInfo> currentA;
      ASSERT_TRUE(manager->GetHostInfo("host-a", currentA));
      EXPECT_FALSE(currentA->IsSetHostInfoState());

      // The stored list has host-a, host-b and host-c. Of the new one, host-x, host-y, host-a and
      // host-z are marked unknown. The three the manager doesn't know are dropped, host-a stays
      // with its old data, host-d is new and known, and host-c goes because it isn't listed:
      // host-a, host-b and host-d remain.
      Ref<Ivex::HostList> list = List("fd-1", 4, {"host-x", "host-y", "host-a", kOwnId, "host-z", "host-d"});
      Plexo::DataArray<Ivex::HostInfo>* hosts = list->GetHosts();
      // The absent hosts stand next to each other at the front and singly further back, so a
      // removal that skips the entry after a removed one would be noticed.
      for (int32_t i : {0, 1, 2, 4}) {
         hosts->GetAt(i)->SetHostInfoState("UNKNOWN");
      }
      // A name that must not be taken over: for an unknown host the current entry wins, and only
      // the mark is carried across.
      hosts->GetAt(2)->SetHostName("renamed");
      hosts->GetAt(5)->SetHostInfoState("KNOWN");
      if (fromApi) {
         manager->SetHostList(list);
      } else {
         manager.PeerHostList(list);
      }
      Ref<Ivex::HostList> installed;
      manager->CopyHostList(installed);
      EXPECT_EQ(4, installed->GetVersion());
      EXPECT_EQ((std::vector<std::string>{"host-a", kOwnId, "host-d"}), HostIds(*installed));
      Ref<Ivex::HostInfo> a;
      ASSERT_TRUE(manager->GetHostInfo("host-a", a));
      EXPECT_EQ("host-a.cluster.test", a->GetHostName());
      EXPECT_EQ("UNKNOWN", a->GetHostInfoState());
      // A miss returns false and leaves the reference null.
      Ref<Ivex::HostInfo> absent;
      EXPECT_FALSE(manager->GetHostInfo("host-x", absent));
      EXPECT_FALSE(absent);
   }
}

TEST_F(ClusterManagerData, AnInstalledListIsPublishedAsAMembershipChangeAndARefusedOneIsNot)
{
   Ref<Memberships> memberships(new Memberships);
   // Registered before the manager is built, unlike DataManager's own listener, because the change
   // published by Start is the first one expected.
   Notification<Ivex::Notifications::ClusterMembershipChange>::AddListener(memberships.Get());
   {
      // The block ends the manager before the listener is removed, so changes published during its
      // teardown still meet a registered listener.
      DataManager manager;
      // Start's own.
      ASSERT_TRUE(memberships->WaitForChanges(1));
      // Version 3 equals the stored one and is refused; version 4 below is installed. The order
      // matters, since waiting for the second change then also proves that the first call
      // published nothing.
      manager.PeerHostList(List("fd-1", 3, {"host-a"}));
      manager.PeerHostList(List("fd-1", 4, {"host-a", kOwnId, "host-c", "host-d"}));
      ASSERT_TRUE(memberships->WaitForChanges(2));
      // A refused list publishes nothing; had it, its change would come before the installed one.
      EXPECT_EQ((std::vector<std::vector<std::string>>{{"host-a", kOwnId, "host-c"},
                                                       {"host-a", kOwnId, "host-c", "host-d"}}),
                memberships->Changes());
   }
   Notification<Ivex::Notifications::ClusterMembershipChange>::RemoveListener(memberships.Get());
}

// Follows one change of domain through all four types. A peer can't cause it, whatever its
// version; the API's list does, even at version 1 after version 3. Configuration and metadata of
// the old domain are then replaced by empty objects, while the key-value store keeps version 7
// although its domain is fd-1.
TEST_F(ClusterManagerData, AForcedFaultDomainChangeEmptiesConfigurationAndMetadataButNotTheKeyValueStore)
{
   const std::string configFile = CompressedFile(Serialized(Config("fd-1", 5).Get()));
   const std::string metadataFile = CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()));
   const std::string storeFile = CompressedFile(Serialized(Store("fd-1", 7).Get()));
   DataManager manager(WithFiles({{"clusterconfig", configFile}, {"vmmetadata", metadataFile}, {"kvstore", storeFile}}));
   ASSERT_EQ(5, manager.ConfigVersion());
   ASSERT_EQ(6, manager.VmMetadata()->GetVersion());
   ASSERT_EQ(7, manager.Fetch(3, 7).actualVersion);

   // A peer's list of the other domain changes nothing.
   manager.PeerHostList(List("fd-2", 9));
   EXPECT_EQ(5, manager.ConfigVersion());
   EXPECT_EQ(3, manager->GetHostListVersion());

   Ref<Ivex::HostList> list = List("fd-2", 1);
   manager->SetHostList(list);
   EXPECT_EQ("fd-2", manager->GetFaultDomainId());
   EXPECT_EQ(0, manager.ConfigVersion());
   Ref<Ivex::VirtualMachineMetadata> metadata = manager.VmMetadata();
   EXPECT_EQ(0, metadata->GetVersion());
   EXPECT_EQ(0, metadata->GetDictionary()->GetVms()->GetLength());
   // The advertised versions must drop to 0 together with the objects, or this host would go on
   // announcing versions 5 and 6 that it no longer has.
   EXPECT_EQ(0, manager.PendingVersion(1));
   EXPECT_EQ(0, manager.PendingVersion(2));
   EXPECT_EQ(7, manager.Fetch(3, 7).actualVersion);
   const std::string log = manager.log_.Text();
   EXPECT_NE(std::string::npos,
             log.find("Cluster config fault domain id fd-1 (version 5) != host list fault domain id fd-2 - replacing "
                      "with empty cluster config and resetting election msg version to 0"));
   EXPECT_NE(std::string::npos,
             log.find("Virtual machine metadata fault domain id fd-1 (version 6) != host list fault domain id fd-2 - "
                      "replacing with empty vm metadata object and resetting election msg version to 0"));
   // The empty objects are not written.
   ASSERT_TRUE(manager.WaitForFile("hostlist", std::string(kOwnId) + "\n" + Serialized(list.Get())));
   // The old domain's files stay on disk. A later start compares their domain with the host list's
   // and puts an empty object in their place, so they don't come back into use.
   EXPECT_EQ(configFile, manager.File("clusterconfig"));
   EXPECT_EQ(metadataFile, manager.File("vmmetadata"));
}

TEST_F(ClusterManagerData, AClusterConfigurationIsStoredAndAppliedOnlyWhenItsVersionAndFaultDomainAllow)
{
   struct Case {
      const char* name;
      std::string hostListDomain;
      int64_t storedVersion;  // 0: no file
      std::string domain;
      int64_t version;
      bool fromApi;
      bool stored;
      std::string line;
   };
   // The rows show the order of the checks. From the API, version 0 is taken whatever its domain,
   // as a reset: fd-9 at 0 replaces fd-1 at 5. Any other version must be higher than the current
   // one and of the host list's domain, so fd-9 at 6 is refused. A peer's version 0 is never
   // higher than 0, and a peer is ignored while the host list's domain is unset.
   const Case cases[] = {
      {"the API's current version", "fd-1", 5, "fd-1", 5, true, false, "New version 5 not higher than 5."},
      {"the API's newer version", "fd-1", 5, "fd-1", 6, true, true, "SetClusterConfig version 6"},
      {"the API's version 0 of another domain", "fd-1", 5, "fd-9", 0, true, true, "SetClusterConfig version 0"},
      {"the API's newer version of another domain", "fd-1", 5, "fd-9", 6, true, false,
       "Fault domain id 'fd-9' != host list fault domain id 'fd-1' - not persisting object."},
      {"a peer's version 0", "fd-1", 0, "fd-1", 0, false, false, "New version 0 not higher than 0."},
      {"a peer's equal version", "fd-1", 5, "fd-1", 5, false, false, "New version 5 not higher than 5."},
      {"a peer's newer version", "fd-1", 5, "fd-1", 6, false, true, "NewClusterConfig version 6"},
      {"a peer's with the host list's domain unset", "", 0, "", 4, false, false,
       "ignoring update because faultDomainId is unset"},
      {"the API's with both domains unset", "", 0, "", 4, true, true, "SetClusterConfig version 4"},
      {"the API's version 0 with the host list's domain unset", "", 0, "fd-3", 0, true, true,
       "SetClusterConfig version 0"},
      {"the API's newer of a domain with the host list's unset", "", 0, "fd-3", 4, true, false,
       "Fault domain id 'fd-3' != host list fault domain id '' - not persisting object."},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Stored stored;
      stored.faultDomainId = c.hostListDomain;
      if (c.storedVersion != 0) {
         stored.files["clusterconfig"] = CompressedFile(Serialized(Config(c.hostListDomain, c.storedVersion).Get()));
      }
      DataManager manager(stored);
      // Without a stored file the expected version is 0, so the manager starts with an empty
      // configuration and not with none.
      ASSERT_EQ(c.storedVersion, manager.ConfigVersion());
      Ref<Ivex::ConfigInfoEx> config = Config(c.domain, c.version);
      if (c.fromApi) {
         manager->SetClusterConfig(config);
      } else {
         manager.PeerClusterConfig(config);
      }
      EXPECT_NE(std::string::npos, manager.log_.Text().find(c.line)) << manager.log_.Text();
      if (!c.stored) {
         EXPECT_EQ(c.storedVersion, manager.ConfigVersion());
         EXPECT_TRUE(manager.Applied().empty());
         continue;
      }
      EXPECT_EQ(c.version, manager.ConfigVersion());
      // Exactly one notification with this version: a configuration applied twice, or one that was
      // stored but not applied, fails here.
      EXPECT_EQ(std::vector<int64_t>{c.version}, manager.Applied());
      EXPECT_EQ(c.version, manager.PendingVersion(1));
      const std::string text = Serialized(config.Get());
      EXPECT_TRUE(manager.WaitForCompressedFile("clusterconfig", text)) << Inflate(manager.File("clusterconfig"));
      DataManager::Answer answer = manager.Fetch(1, c.version);
      EXPECT_EQ(c.version, answer.actualVersion);
      // Peers get the file's stream without its four-byte length word, so one compressed form
      // serves both disk and network. The wait above makes sure that the file is complete before
      // it is read.
      EXPECT_EQ(manager.File("clusterconfig").substr(4), answer.bytes);
   }
}

TEST_F(ClusterManagerData, TheFirstVmMetadataUpdateBeforeAnyFullOneIsAnInvalidArgument)
{
   DataManager manager;
   // Also sets a dictionary and a matrix, so the update lacks nothing and is refused just because
   // no full metadata came before it.
   Ref<Ivex::VirtualMachineMetadataUpdate> update =
      Metadata<Ivex::VirtualMachineMetadataUpdate>("fd-1", 1, {{{5, "vm5"}}, {5}, {}, {5}});
   bool faulted = false;
   // Caught by hand and not with EXPECT_THROW, because the fault's text is checked too. The flag
   // proves that the exception came at all.
   try {
      // The update goes in as a reference to the full type, with the same second argument a full
      // object gets. The manager has to tell the two apart by the object's actual type.
      manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(update.Get()), false);
   } catch (const Plexo::Fault::InvalidArgument::Exception& error) {
      faulted = true;
      auto* fault = dynamic_cast<Plexo::Fault::InvalidArgument*>(error.GetFault());
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ("The first update of the VM metadata must be a full update.", fault->GetInvalidProperty());
   }
   EXPECT_TRUE(faulted);
   EXPECT_EQ(0, manager.VmMetadata()->GetVersion());
   // The refusal must come before any protection is changed, so no such log line may exist yet.
   EXPECT_EQ(0u, CountOf(manager.log_.Text(), "UpdateVmProtectionList version:"));
   // A full one is accepted, and an update after it.
   manager->SetVmMetadata(FullMetadata("fd-1", 1), false);
   EXPECT_EQ(1, manager.VmMetadata()->GetVersion());
   // The same object is sent again with a new version. Full metadata at version 1 is now held, so
   // version 2 applies on top of it.
   update->SetVersion(2);
   manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(update.Get()), false);
   EXPECT_EQ(2, manager.VmMetadata()->GetVersion());
}

TEST_F(ClusterManagerData, AnUpdateDeletingAndListingAVmKeepsTheUpdatesEntryAndDropsTheDeletedOnesEverywhere)
{
   DataManager manager;
   manager->SetVmMetadata(FullMetadata("fd-1", 1), true);
   // Deletes 7 and 9, lists 7 again and adds 11.
   Ref<Ivex::VirtualMachineMetadataUpdate> update =
      Metadata<Ivex::VirtualMachineMetadataUpdate>("fd-1", 2, {{{7, "vm7-new"}, {11, "vm11"}}, {7}, {}, {7, 11}});
   update->SetDeletedVms(Entries({{7, "vm7"}, {9, "vm9"}}).Get());
   update->SetDeletedHosts(Entries({{1, "host-a"}}).Get());
   // The helper listed both hosts in the dictionary. Left so, host-a would be deleted and listed
   // in the same update and would stay; with an empty array only its deletion counts.
   update->GetDictionary()->SetHosts(DictionaryEntries::Create());
   // The second argument is true here as well, yet the log must say skipUnprotectingVMs: false for
   // the update, because an update names its deletions. Only the full object's line says true.
   manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(update.Get()), true);

   // Deletions apply to the old content before the update's entries are added. From VMs 5, 7 and 9
   // only 5 is left; then the new 7 and 11 join. The restart list keeps 5 and gains the update's
   // 7, the glissen list loses 7 and 9 and gains nothing, and the protected VMs become 5, 7 and
   // 11.
   Ref<Ivex::VirtualMachineMetadata> merged = manager.VmMetadata();
   EXPECT_EQ(2, merged->GetVersion());
   const DictionaryEntries* vms = merged->GetDictionary()->GetVms();
   std::vector<std::pair<int32_t, std::string>> vmTable;
   for (int32_t i = 0; i < vms->GetLength(); ++i) {
      vmTable.emplace_back(vms->GetAt(i)->GetIndex(), vms->GetAt(i)->GetName());
   }
   EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{5, "vm5"}, {7, "vm7-new"}, {11, "vm11"}}), vmTable);
   const DictionaryEntries* hosts = merged->GetDictionary()->GetHosts();
   ASSERT_EQ(1, hosts->GetLength());
   EXPECT_EQ(2, hosts->GetAt(0)->GetIndex());
   const Plexo::DataArray<Ivex::VmCompatibility>* restart = merged->GetCompatMatrix()->GetRestartCompat();
   ASSERT_EQ(2, restart->GetLength());
   EXPECT_EQ(5, restart->GetAt(0)->GetIndex());
   // The update's own entry, shared.
   EXPECT_EQ(update->GetCompatMatrix()->GetRestartCompat()->GetAt(0), restart->GetAt(1));
   EXPECT_EQ(0, merged->GetCompatMatrix()->GetGlissenCompat()->GetLength());
   EXPECT_EQ((std::vector<int32_t>{5, 7, 11}), merged->GetProtectionList()->GetVms()->GetElements());

   // The inventory hears the update itself; the protection list update is partial.
   std::vector<DataInventory::MatrixChange> changes = manager.inventory_.MatrixChanges();
   ASSERT_EQ(3u, changes.size());  // Start's, the full one's and the update's
   const DataInventory::MatrixChange& partial = changes.back();
   EXPECT_FALSE(partial.full);
   // The inventory gets the update's own matrix and not the merged one. All deletions are passed
   // along, VM 7 included, although the update lists it again, and the dictionary given with them
   // already has its new name.
   EXPECT_EQ(update->GetCompatMatrix(), partial.matrix.Get());
   EXPECT_EQ(2, partial.deletedVms->GetLength());
   EXPECT_EQ(1, partial.deletedHosts->GetLength());
   std::string name;
   EXPECT_TRUE(partial.dictionary->FindVmName(7, name));
   EXPECT_EQ("vm7-new", name);
   EXPECT_FALSE(partial.dictionary->FindVmName(9, name));
   // The full one's protection, then the update's with the deleted VMs unprotected.
   const std::string log = manager.log_.Text();
   EXPECT_EQ(2u, CountOf(log, "UpdateVmProtectionList version:")) << log;
   EXPECT_NE(std::string::npos,
             log.find("UpdateVmProtectionList version: 1 full update: true skipUnprotectingVMs: true"))
      << log;
   EXPECT_NE(std::string::npos,
             log.find("UpdateVmProtectionList version: 2 full update: false skipUnprotectingVMs: false"))
      << log;
   // Index 9 is gone from the dictionary handed on, yet the VM must still be named here when its
   // protection is taken away.
   EXPECT_NE(std::string::npos, log.find("vm vm9 protected false")) << log;
}

TEST_F(ClusterManagerData, TheStoredVmMetadataCarriesNoProtectionList)
{
   DataManager manager;
   manager->SetVmMetadata(FullMetadata("fd-1", 4), false);
   Ref<Ivex::VirtualMachineMetadata> current = manager.VmMetadata();
   ASSERT_EQ(4, current->GetVersion());
   // The protection list is left out of the stored copy alone; the object in memory must keep it,
   // so the manager can't simply remove it from the current metadata.
   ASSERT_NE(nullptr, current->GetProtectionList());
   EXPECT_EQ(3, current->GetProtectionList()->GetVms()->GetLength());

   // Waits for any readable content. The expected text can't be worked out from the object handed
   // in, as the stored form lacks one of its parts.
   ASSERT_TRUE(WaitUntil([&]() { return !Inflate(manager.File("vmmetadata")).empty(); }));
   const std::string text = Inflate(manager.File("vmmetadata"));
   Ref<Ivex::VirtualMachineMetadata> persisted = Ivex::Cluster::DeserializeObject<Ivex::VirtualMachineMetadata>(text);
   ASSERT_TRUE(persisted);
   EXPECT_EQ(4, persisted->GetVersion());
   EXPECT_EQ(nullptr, persisted->GetProtectionList());
   EXPECT_EQ(3, persisted->GetDictionary()->GetVms()->GetLength());
   EXPECT_EQ(std::string::npos, text.find("protectionList"));
   EXPECT_EQ(manager.File("vmmetadata").substr(4), manager.Fetch(2, 4).bytes);

   std::vector<DataInventory::MatrixChange> changes = manager.inventory_.MatrixChanges();
   // One change comes from Start, even with no metadata stored, and one from the call above.
   ASSERT_EQ(2u, changes.size());
   EXPECT_TRUE(changes.back().full);
   EXPECT_EQ(current->GetCompatMatrix(), changes.back().matrix.Get());

   // A peer's newer metadata is stored and handed on whole; protection lists are not touched.
   manager.PeerVmMetadata(FullMetadata("fd-1", 5));
   EXPECT_EQ(5, manager.VmMetadata()->GetVersion());
   EXPECT_EQ(3u, manager.inventory_.MatrixChanges().size());
   EXPECT_TRUE(manager.inventory_.MatrixChanges().back().full);
   // Still the one line of the server's call: metadata from a peer updates the inventory's matrix
   // but doesn't change protection.
   EXPECT_EQ(1u, CountOf(manager.log_.Text(), "UpdateVmProtectionList version:"));
}

TEST_F(ClusterManagerData, AFetchIsAnsweredWithTheStoredBytesUnlessItAsksForANewerVersion)
{
   const std::string configFile = CompressedFile(Serialized(Config("fd-1", 5).Get()));
   const std::string metadataFile = CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()));
   const std::string storeFile = CompressedFile(Serialized(Store("fd-1", 7).Get()));
   DataManager manager(WithFiles({{"clusterconfig", configFile}, {"vmmetadata", metadataFile}, {"kvstore", storeFile}}));
   const std::string hostListFile = manager.File("hostlist");
   struct Case {
      int32_t type;
      int64_t current;
      std::string bytes;
   };
   // The expected bytes are cut from the files: the host list after its id line, the others after
   // the four-byte length word.
   const Case cases[] = {
      {0, 3, hostListFile.substr(hostListFile.find('\n') + 1)},
      {1, 5, configFile.substr(4)},
      {2, 6, metadataFile.substr(4)},
      {3, 7, storeFile.substr(4)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      // A request for an older version is answered with the current one: with version 5 held,
      // asking for 4 or 5 gives 5. Asking for 6 gives version 0 and no data.
      for (int64_t requested : {c.current - 1, c.current}) {
         DataManager::Answer answer = manager.Fetch(c.type, requested);
         EXPECT_EQ(c.current, answer.actualVersion);
         EXPECT_EQ(c.bytes, answer.bytes);
      }
      DataManager::Answer answer = manager.Fetch(c.type, c.current + 1);
      EXPECT_EQ(0, answer.actualVersion);
      EXPECT_FALSE(answer.hasData);
   }
   const std::string log = manager.log_.Text();
   EXPECT_NE(std::string::npos, log.find("FetchHostList: We don't have the requested version (4 > 3)"));
   EXPECT_NE(std::string::npos, log.find("We don't have the requested version (6 > 5)"));
}

TEST_F(ClusterManagerData, PeerValuesThatBreakTheRulesAreLoggedAndChangeNothing)
{
   DataManager manager(WithFiles({{"clusterconfig", CompressedFile(Serialized(Config("fd-1", 5).Get()))},
                                  {"vmmetadata", CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()))}}));
   // Version 8 is above the held 3, 5 and 6, and the domain is fd-1. Each value would be accepted
   // if it obeyed the rules, so the breach named by the case is the reason for refusal.
   const std::string configText = Serialized(Config("fd-1", 8).Get());
   const std::string metadataText = Serialized(FullMetadata("fd-1", 8).Get());
   const std::string listText = Serialized(List("fd-1", 8).Get());
   Ref<OVOData> config = Compress(configText);
   Ref<OVOData> metadata = Compress(metadataText);
   Ref<OVOData> notAConfig = Compress(listText);
   Ref<OVOData> nothing = Compress("<nothing/>");
   const std::string corrupt = "this is no zlib stream";
   struct Case {
      const char* name;
      std::function<void()> hand;
      std::string line;
   };
   // Each breach is applied to otherwise good data. The stated length must fit exactly: one too
   // few, 0, or bytes left over after the stream all count as failed decompression. A version that
   // differs from the announced one is refused even when both would be new enough, as with 8
   // announced as 7 over version 6.
   const Case cases[] = {
      {"a compressed host list",
       [&]() { manager->NewHostList(0, 8, listText.data(), uint32_t(listText.size()), true, 99); },
       "NewHostList: refusing a compressed host list"},
      {"a host list of another version than announced",
       [&]() { manager->NewHostList(0, 9, listText.data(), uint32_t(listText.size()), false, 0); },
       "NewHostList: version 8 of the list differs from the announced 9"},
      {"a host list that does not parse", [&]() { manager->NewHostList(0, 8, "<HostList", 9, false, 0); },
       "NewHostList: Couldn't deserialize"},
      {"an uncompressed configuration",
       [&]() { manager->NewClusterConfig(1, 8, configText.data(), uint32_t(configText.size()), false, 0); },
       "NewClusterConfig: refusing an uncompressed cluster config"},
      {"a corrupt configuration stream",
       [&]() { manager->NewClusterConfig(1, 8, corrupt.data(), uint32_t(corrupt.size()), true, 100); },
       "Failed to uncompress cluster config"},
      {"a configuration longer than stated",
       [&]() {
          manager->NewClusterConfig(1, 8, config->GetBuffer(), config->GetLength(), true,
                                    config->GetUncompressedLength() - 1);
       },
       "Failed to uncompress cluster config"},
      {"a configuration with bytes after its stream",
       [&]() {
          const std::string trailed = config->ToText() + "trailing";
          manager->NewClusterConfig(1, 8, trailed.data(), uint32_t(trailed.size()), true,
                                    config->GetUncompressedLength());
       },
       "Failed to uncompress cluster config"},
      {"a configuration of stated length 0",
       [&]() { manager->NewClusterConfig(1, 8, config->GetBuffer(), config->GetLength(), true, 0); },
       "Failed to uncompress cluster config"},
      {"a host list as configuration",
       [&]() {
          manager->NewClusterConfig(1, 8, notAConfig->GetBuffer(), notAConfig->GetLength(), true,
                                    notAConfig->GetUncompressedLength());
       },
       "Couldn't deserialize: "},
      {"a configuration that holds nothing",
       [&]() {
          manager->NewClusterConfig(1, 8, nothing->GetBuffer(), nothing->GetLength(), true,
                                    nothing->GetUncompressedLength());
       },
       "NewClusterConfig"},
      {"uncompressed metadata",
       [&]() { manager->NewVmMetadata(2, 8, metadataText.data(), uint32_t(metadataText.size()), false, 0); },
       "NewVmMetadata: refusing uncompressed vm metadata"},
      {"metadata of another version than announced",
       [&]() {
          manager->NewVmMetadata(2, 7, metadata->GetBuffer(), metadata->GetLength(), true,
                                 metadata->GetUncompressedLength());
       },
       "NewVmMetadata: version 8 of the metadata differs from the announced 7"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // One manager serves all rows, and several share the same line, such as the failed
      // decompression. Counting before and after ties the new line to this row, and the checks
      // below prove that no earlier row changed anything.
      const size_t before = CountOf(manager.log_.Text(), c.line);
      c.hand();
      EXPECT_EQ(before + 1, CountOf(manager.log_.Text(), c.line)) << manager.log_.Text();
      EXPECT_EQ(3, manager->GetHostListVersion());
      EXPECT_EQ(5, manager.ConfigVersion());
      EXPECT_EQ(6, manager.VmMetadata()->GetVersion());
      EXPECT_TRUE(manager.Applied().empty());
   }
}

TEST_F(ClusterManagerData, AnObjectWithAnEmptyArrayEntryIsRefusedFromPeersTheServerAndTheFiles)
{
   // The configuration form gives a null entry back as null.
   Ref<Ivex::HostList> list = List("fd-1", 8, {"host-a", kOwnId, "host-c"});
   // Version 8 and the hosts are otherwise acceptable, so the null entry alone has to cause the
   // refusal.
   list->GetHosts()->Append(nullptr);
   const std::string listText = OvoTest::ConfigurationFormText(list.Get());
   Ref<Ivex::HostList> read = Ivex::Cluster::DeserializeObject<Ivex::HostList>(listText);
   ASSERT_TRUE(read) << listText;
   ASSERT_EQ(4, read->GetHosts()->GetLength());
   // Checks the test's own premise: if the null were lost in the text form, the cases below would
   // send a proper list and prove nothing.
   ASSERT_EQ(nullptr, read->GetHosts()->GetAt(3)) << listText;

   Ref<Ivex::VirtualMachineMetadata> badVms = FullMetadata("fd-1", 8);
   badVms->GetDictionary()->GetVms()->Append(nullptr);
   Ref<Ivex::VirtualMachineMetadata> badCompat = FullMetadata("fd-1", 8);
   badCompat->GetCompatMatrix()->GetGlissenCompat()->Append(nullptr);
   // The null sits in the deletions, so the manager has to look through the parts that only an
   // update has, besides the dictionary and the matrix.
   Ref<Ivex::VirtualMachineMetadataUpdate> badDeletion =
      Metadata<Ivex::VirtualMachineMetadataUpdate>("fd-1", 8, {{{5, "vm5"}}, {5}, {}, {5}});
   badDeletion->SetDeletedVms(Entries({{7, "vm7"}}).Get());
   badDeletion->GetDeletedVms()->Append(nullptr);
   const std::string metadataText = OvoTest::ConfigurationFormText(badVms.Get());
   Ref<OVOData> metadata = Compress(metadataText);

   // Held by pointer so that this manager can be ended in mid-test. Two at once would compete for
   // the install root and the application configuration.
   std::unique_ptr<DataManager> running(
      new DataManager(WithFiles({{"vmmetadata", CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()))}})));
   DataManager& manager = *running;
   struct Case {
      const char* name;
      std::function<void()> hand;
      std::string line;
   };
   const Case cases[] = {
      {"a peer's host list",
       [&]() { manager->NewHostList(0, 8, listText.data(), uint32_t(listText.size()), false, 0); },
       "NewHostList: refusing version 8 with an empty host entry"},
      {"the server's host list", [&]() { manager->SetHostList(read); },
       "SetHostList: refusing version 8 with an empty host entry"},
      {"a peer's metadata",
       [&]() {
          manager->NewVmMetadata(2, 8, metadata->GetBuffer(), metadata->GetLength(), true,
                                 metadata->GetUncompressedLength());
       },
       "NewVmMetadata: refusing version 8 with an empty dictionary or compatibility entry"},
      {"the server's metadata, a dictionary entry", [&]() { manager->SetVmMetadata(badVms, false); },
       "SetVmMetadata: refusing version 8 with an empty"},
      {"the server's metadata, a compatibility entry", [&]() { manager->SetVmMetadata(badCompat, false); },
       "SetVmMetadata: refusing version 8 with an empty"},
      {"the server's update, a deletion",
       [&]() { manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(badDeletion.Get()), false); },
       "SetVmMetadata: refusing version 8 with an empty"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = CountOf(manager.log_.Text(), c.line);
      c.hand();
      EXPECT_EQ(before + 1, CountOf(manager.log_.Text(), c.line)) << manager.log_.Text();
      EXPECT_EQ(3, manager->GetHostListVersion());
      EXPECT_EQ(6, manager.VmMetadata()->GetVersion());
      Ref<Ivex::HostInfo> host;
      EXPECT_FALSE(manager->GetHostInfo("host-x", host));
   }

   // Loaded at start-up: not found, so an empty object.
   running.reset();
   // The first manager is gone by now, and so is what the reference manager and the lambdas in
   // cases point to; none of them may be used from here on.
   std::unique_ptr<DataManager> restarted(new DataManager(WithFiles({{"vmmetadata", CompressedFile(metadataText)}})));
   EXPECT_EQ(0, restarted->VmMetadata()->GetVersion());
   EXPECT_NE(std::string::npos, restarted->log_.Text().find("Couldn't deserialize vmmetadata: an empty entry"))
      << restarted->log_.Text();
   // Bad content is treated like a missing file. The flag is for a store that can't be read or
   // written, not for one holding something unusable.
   EXPECT_FALSE(restarted->LocalStoreInaccessible());
}

TEST_F(ClusterManagerData, StartUpKeepsAStoredObjectOfTheHostListsDomainAndReplacesAnyOtherByAnEmptyOne)
{
   struct Case {
      const char* name;
      std::string file;
      std::string contents;  // the file's bytes; "dir": a directory of that name
      int64_t version;       // of the object kept
      std::string line;
      bool localStoreInaccessible;
   };
   const std::string good = CompressedFile(Serialized(Config("fd-1", 5).Get()));
   // The length word of four zero bytes is built with an explicit size, since a string made from
   // the literal alone would end at the first zero byte and be empty. An empty file counts as
   // absent, a word without a stream as failed decompression. Of all the rows, only the one that
   // can't be read raises the store flag.
   const Case cases[] = {
      {"a stored configuration", "clusterconfig", good, 5, "", false},
      {"a corrupt stream", "clusterconfig", good.substr(0, 4) + "corrupt stream", 0,
       "failed to uncompress clusterconfig", false},
      {"a length word alone", "clusterconfig", std::string("\0\0\0\0", 4), 0, "failed to uncompress clusterconfig",
       false},
      {"bytes after the stream", "clusterconfig", good + std::string(4096, 'x'), 0,
       "Compressed value has 4096 bytes after its stream", false},
      {"an empty file", "clusterconfig", "", 0, "Couldn't open clusterconfig", false},
      {"another fault domain", "clusterconfig", CompressedFile(Serialized(Config("fd-2", 5).Get())), 0,
       "Cluster config fault domain id fd-2 != host list fault domain id fd-1 - creating empty cluster config", false},
      {"a host list as configuration", "clusterconfig", CompressedFile(Serialized(List("fd-1", 5).Get())), 0,
       "Couldn't deserialize", false},
      {"unreadable", "clusterconfig", "dir", 0, "reading cluster config - going to Uninitialized", true},
      {"metadata of another fault domain", "vmmetadata", CompressedFile(Serialized(FullMetadata("fd-2", 6).Get())), 0,
       "Virtual machine metadata fault domain id fd-2 != host list fault domain id fd-1 - creating empty virtual "
       "machine metadata object",
       false},
      {"a store of another fault domain", "kvstore", CompressedFile(Serialized(Store("fd-2", 7).Get())), 0,
       "Key value store fault domain id fd-2 != host list fault domain id fd-1 - creating empty key value store "
       "object",
       false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Stored stored;
      if (c.contents == "dir") {
         stored.directories.push_back(c.file);
      } else {
         stored.files[c.file] = c.contents;
      }
      std::unique_ptr<DataManager> manager(new DataManager(stored));
      const int32_t type = c.file == "clusterconfig" ? 1 : c.file == "vmmetadata" ? 2 : 3;
      // The election has to advertise what was really kept: 5 for the good file and 0 for any
      // replaced object, even where the file held a higher version.
      EXPECT_EQ(c.version, (*manager).PendingVersion(type));
      if (type == 1) {
         EXPECT_EQ(c.version, manager->ConfigVersion());
      } else if (type == 2) {
         EXPECT_EQ(c.version, manager->VmMetadata()->GetVersion());
         // Even an empty metadata object has a matrix, because Start hands it to the inventory,
         // which needs one.
         EXPECT_NE(nullptr, manager->VmMetadata()->GetCompatMatrix());
      } else {
         // Requested version 0 is never above the held one, so the reply always gives the current
         // version.
         EXPECT_EQ(c.version, manager->Fetch(3, 0).actualVersion);
      }
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, manager->log_.Text().find(c.line)) << manager->log_.Text();
      }
      EXPECT_EQ(c.localStoreInaccessible, manager->LocalStoreInaccessible());
   }
}

// A text nested a million elements deep.
std::string DeeplyNested()
{
   // A reader that calls itself for each level would use up its stack on this depth. The text is
   // well formed and about 7 million characters long, so only a limit on depth can refuse it.
   std::string text = "<ConfigRoot><val>";
   for (int i = 0; i < 1000000; ++i) {
      text += "<a>";
   }
   for (int i = 0; i < 1000000; ++i) {
      text += "</a>";
   }
   return text + "</val></ConfigRoot>";
}

TEST_F(ClusterManagerData, ADeeplyNestedValueIsRefusedFromTheFilesAndFromPeers)
{
   const std::string deep = DeeplyNested();
   const std::string compressed = CompressedFile(deep);
   struct Case {
      const char* file;
      std::string contents;
      std::string line;
   };
   const Case cases[] = {
      {"hostlist", std::string(kOwnId) + "\n" + deep, "while reading host list"},
      {"clusterconfig", compressed, "Couldn't deserialize clusterconfig: "},
      {"vmmetadata", compressed, "Couldn't deserialize vmmetadata: "},
      {"kvstore", compressed, "Couldn't deserialize kvstore: "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      // The "hostlist" entry overwrites the default list, so in that row the manager starts at
      // version 0; in the other rows the default list at version 3 stays.
      DataManager manager(WithFiles({{c.file, c.contents}}));
      // Cuts the log in the failure message to 4000 characters, as a line might otherwise quote a
      // text of millions.
      EXPECT_NE(std::string::npos, manager.log_.Text().find(c.line)) << manager.log_.Text().substr(0, 4000);
      EXPECT_FALSE(manager.LocalStoreInaccessible());
      const std::string file = c.file;
      EXPECT_EQ(file == "hostlist" ? 0 : 3, manager->GetHostListVersion());
      EXPECT_EQ(0, manager.ConfigVersion());
      EXPECT_EQ(0, manager.VmMetadata()->GetVersion());
      EXPECT_EQ(0, manager.Fetch(3, 0).actualVersion);
   }

   // Received before anything is stored.
   DataManager manager;
   // The peer's values use the same deep text with correct lengths, so they get through
   // decompression and have to be stopped by the parser.
   Ref<OVOData> data = Compress(deep);
   manager->NewHostList(0, 8, deep.data(), uint32_t(deep.size()), false, 0);
   manager->NewClusterConfig(1, 8, data->GetBuffer(), data->GetLength(), true, data->GetUncompressedLength());
   manager->NewVmMetadata(2, 8, data->GetBuffer(), data->GetLength(), true, data->GetUncompressedLength());
   manager->NewKvStore(3, 8, data->GetBuffer(), data->GetLength(), true, data->GetUncompressedLength());
   const std::string log = manager.log_.Text();
   EXPECT_NE(std::string::npos, log.find("NewHostList: Couldn't deserialize")) << log.substr(0, 4000);
   EXPECT_NE(std::string::npos, log.find("NewVmMetadata: Couldn't deserialize")) << log.substr(0, 4000);
   EXPECT_EQ(3, manager->GetHostListVersion());
   EXPECT_EQ(0, manager.ConfigVersion());
   EXPECT_EQ(0, manager.VmMetadata()->GetVersion());
   EXPECT_EQ(0, manager.Fetch(3, 0).actualVersion);
   EXPECT_TRUE(manager.Applied().empty());
}

TEST_F(ClusterManagerData, AFailedWriteRaisesTheLocalStoreFlagAndTheNextGoodWriteOfAnyTypeClearsIt)
{
   DataManager manager;
   ASSERT_FALSE(manager.LocalStoreInaccessible());
   // Called directly with type, version and I/O error, in place of a write that really fails. Any
   // error other than 0 stands for failure.
   manager->StoreDone(1, 5, 28);
   EXPECT_TRUE(manager.LocalStoreInaccessible());
   EXPECT_NE(std::string::npos,
             manager.log_.Text().find("Failed writing cluster-config version 5 ioError 28 - Going to uninitialized"));
   // A different type succeeds and clears the flag: it describes the store as a whole and not a
   // single file.
   manager->StoreDone(2, 6, 0);
   EXPECT_FALSE(manager.LocalStoreInaccessible());
   EXPECT_NE(std::string::npos, manager.log_.Text().find("StoreDone Wrote vm-metadata version 6"));
   // Only a written host list asks for a backup of the host's state.
   EXPECT_EQ(0, manager.inventory_.Backups());
   // Takes the count from 0 to 1. The earlier good write of metadata, and loading the host list at
   // start, asked for no backup.
   manager->StoreDone(0, 3, 0);
   EXPECT_EQ(1, manager.inventory_.Backups());
}

TEST_F(ClusterManagerData, StartHandsTheLoadedCompatibilityMatrixToTheInventoryWithItsDictionary)
{
   DataManager manager(WithFiles({{"vmmetadata", CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()))}}));
   std::vector<DataInventory::MatrixChange> changes = manager.inventory_.MatrixChanges();
   // Start makes a single change and it must be a full one, since the inventory holds no matrix
   // yet and couldn't take an update.
   ASSERT_EQ(1u, changes.size());
   EXPECT_TRUE(changes[0].full);
   EXPECT_EQ(3, changes[0].matrix->GetRestartCompat()->GetLength());
   std::string name;
   EXPECT_TRUE(changes[0].dictionary->FindHostName(2, name));
   EXPECT_EQ(kOwnId, name);
   int32_t index = 0;
   EXPECT_TRUE(changes[0].dictionary->FindVmIndex("vm9", index));
   EXPECT_EQ(9, index);
}

TEST_F(ClusterManagerData, AnUpdateWithoutAMatrixChangesNoCompatibilityEntryAndItsDeletionsStillApply)
{
   DataManager manager;
   manager->SetVmMetadata(FullMetadata("fd-1", 1), false);
   // Deletes vm9 and host-a and protects nothing new: no matrix, no protection list.
   Ref<Ivex::VirtualMachineMetadataUpdate> update(Ivex::VirtualMachineMetadataUpdate::Create());
   update->SetFaultDomainId("fd-1");
   update->SetVersion(2);
   update->SetDeletedVms(Entries({{9, "vm9"}}).Get());
   update->SetDeletedHosts(Entries({{1, "host-a"}}).Get());
   manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(update.Get()), false);

   EXPECT_EQ(0, manager.inventory_.BrokenChanges());
   Ref<Ivex::VirtualMachineMetadata> merged = manager.VmMetadata();
   ASSERT_EQ(2, merged->GetVersion());
   const Plexo::DataArray<Ivex::VmCompatibility>* restart = merged->GetCompatMatrix()->GetRestartCompat();
   std::vector<int32_t> restartIndexes;
   for (int32_t i = 0; i < restart->GetLength(); ++i) {
      restartIndexes.push_back(restart->GetAt(i)->GetIndex());
   }
   // VM 9 disappears from the merged matrix and from the protection list although the update
   // carries neither; 5 and 7 stay as they were.
   EXPECT_EQ((std::vector<int32_t>{5, 7}), restartIndexes);
   EXPECT_EQ((std::vector<int32_t>{5, 7}), merged->GetProtectionList()->GetVms()->GetElements());
   EXPECT_EQ(2, merged->GetDictionary()->GetVms()->GetLength());
   EXPECT_EQ(1, merged->GetDictionary()->GetHosts()->GetLength());

   std::vector<DataInventory::MatrixChange> changes = manager.inventory_.MatrixChanges();
   ASSERT_EQ(3u, changes.size());
   const DataInventory::MatrixChange& partial = changes.back();
   EXPECT_FALSE(partial.full);
   // The inventory insists on a matrix with every change, so an empty one has to be passed in
   // place of the missing one, or the deletions would never reach it.
   ASSERT_TRUE(partial.matrix);
   EXPECT_EQ(0, partial.matrix->GetRestartCompat()->GetLength());
   EXPECT_EQ(0, partial.matrix->GetGlissenCompat()->GetLength());
   EXPECT_EQ(1, partial.deletedVms->GetLength());
   EXPECT_EQ(1, partial.deletedHosts->GetLength());
   const std::string log = manager.log_.Text();
   EXPECT_NE(std::string::npos,
             log.find("UpdateVmProtectionList version: 2 full update: false skipUnprotectingVMs: false"))
      << log;
   EXPECT_NE(std::string::npos, log.find("vm vm9 protected false")) << log;
}

TEST_F(ClusterManagerData, AFullMetadataWithoutDictionaryOrMatrixFromAPeerOrAFileChangesNothing)
{
   // Each variant lacks exactly one part. The protection list goes too, as that is its normal
   // state in stored data and must not be what the refusal is about.
   auto without = [](const std::string& part, int64_t version) {
      Ref<Ivex::VirtualMachineMetadata> metadata = FullMetadata("fd-1", version);
      metadata->UnsetProtectionList();  // as stored and replicated
      if (part == "dictionary") {
         metadata->UnsetDictionary();
      } else {
         metadata->UnsetCompatMatrix();
      }
      return metadata;
   };
   auto nextUpdate = [](int64_t version) {
      return Ref<Ivex::VirtualMachineMetadata>(
         Metadata<Ivex::VirtualMachineMetadataUpdate>("fd-1", version, {{{11, "vm11"}}, {11}, {11}, {11}}).Get());
   };
   for (const char* part : {"dictionary", "compatMatrix"}) {
      SCOPED_TRACE(part);
      {
         // In a block of its own, so this manager is torn down before the second one of the same
         // pass is built.
         DataManager manager(WithFiles({{"vmmetadata", CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()))}}));
         const std::string stored = manager.File("vmmetadata");
         manager.PeerVmMetadata(without(part, 7));
         EXPECT_EQ(6, manager.VmMetadata()->GetVersion());
         EXPECT_NE(std::string::npos,
                   manager.log_.Text().find("NewVmMetadata: refusing version 7 without dictionary or compatibility "
                                            "matrix"))
            << manager.log_.Text();
         // A refused version 7 must not be advertised, or peers would ask this host for metadata
         // it doesn't have.
         EXPECT_EQ(6, manager.PendingVersion(2));
         // As master, the next update still finds the inventory's matrix.
         manager->SetVmMetadata(nextUpdate(8), false);
         EXPECT_EQ(8, manager.VmMetadata()->GetVersion());
         EXPECT_EQ(0, manager.inventory_.BrokenChanges());
      }
      // Stored so: not found at start-up, an empty object in its place.
      DataManager manager(WithFiles({{"vmmetadata", CompressedFile(Serialized(without(part, 7).Get()))}}));
      EXPECT_EQ(0, manager.VmMetadata()->GetVersion());
      EXPECT_NE(nullptr, manager.VmMetadata()->GetCompatMatrix());
      EXPECT_NE(std::string::npos,
                manager.log_.Text().find("Couldn't deserialize vmmetadata: no dictionary or compatibility matrix"))
         << manager.log_.Text();
      EXPECT_FALSE(manager.LocalStoreInaccessible());
      // The empty object at version 0 doesn't count as a full one, so an update is refused here
      // just as on a fresh host.
      EXPECT_THROW(manager->SetVmMetadata(nextUpdate(8), false), Plexo::Fault::InvalidArgument::Exception);
      EXPECT_EQ(0, manager.inventory_.BrokenChanges());
   }
}

namespace {

// Fills in optional parts that the plain list lacks. Taking away one field at a time only tests
// something where the field was set.
Ref<Ivex::HostList> RichList(int64_t version)
{
   Ref<Ivex::HostList> list = List("fd-1", version, {"host-a", kOwnId, "host-c"});
   for (int32_t i = 0; i < list->GetHosts()->GetLength(); ++i) {
      Ivex::HostInfo* host = list->GetHosts()->GetAt(i);
      host->GetMac()->Append("00:50:56:00:00:0" + std::to_string(i));
      host->GetZukNics()->Append("zk" + std::to_string(i));
      host->GetHeartbeatDatastore()->Append("/ulmo/volumes/ds" + std::to_string(i));
      host->SetHostInfoState("KNOWN");
   }
   return list;
}

// Adds an agent VM, the required number and a flag, so the sweep has optional fields of different
// kinds to remove.
Ref<Ivex::ConfigInfoEx> RichConfig(int64_t version)
{
   Ref<Ivex::ConfigInfoEx> config = Config("fd-1", version);
   Ref<Plexo::DataArray<Ivex::AgentVmInfo>> agents(Plexo::DataArray<Ivex::AgentVmInfo>::Create());
   Ref<Ivex::AgentVmInfo> agent(Ivex::AgentVmInfo::Create());
   agent->SetVmCfgFilePath("/ulmo/volumes/ds1/agent/agent.cfg");
   agent->SetHostId("host-a");
   agents->Append(agent.Get());
   config->SetAgentVmList(agents.Get());
   config->SetNumRequiredAgentVms(1);
   config->SetBrxFlattenSharesEnabled(true);
   return config;
}

// Can be applied again and again: VM 11 is simply replaced, VM 9 may be gone already, and host-a
// is deleted but also listed in the helper's dictionary. The sweep depends on this, as it sends
// one after every variant.
Ref<Ivex::VirtualMachineMetadataUpdate> FullUpdate(int64_t version)
{
   Ref<Ivex::VirtualMachineMetadataUpdate> update =
      Metadata<Ivex::VirtualMachineMetadataUpdate>("fd-1", version, {{{11, "vm11"}}, {11}, {11}, {11}});
   update->SetDeletedVms(Entries({{9, "vm9"}}).Get());
   update->SetDeletedHosts(Entries({{1, "host-a"}}).Get());
   return update;
}

// Holds one pair, so that fields inside an array element can be removed as well as those of the
// store itself.
Ref<Ivex::KvStore> RichStore(int64_t version)
{
   Ref<Ivex::KvStore> store = Store("fd-1", version);
   Ref<Plexo::DataArray<Ivex::KeyValue>> values(Plexo::DataArray<Ivex::KeyValue>::Create());
   Ref<Ivex::KeyValue> value(Ivex::KeyValue::Create());
   value->SetKey("key");
   value->SetValue("value");
   values->Append(value.Get());
   store->SetKeyValues(values.Get());
   return store;
}

} // namespace

// Each value the server or a peer hands over, with one optional field left
// unset at a time: taken or refused, never an end of the agent, and the
// inventory never handed what it asserts on.
TEST_F(ClusterManagerData, AValueWithAnyOneOptionalFieldUnsetIsTakenOrRefusedAndTheInventoryStaysWhole)
{
   // Every variant is counted as either taken or refused. One that threw is normally counted as
   // refused and as an invalid argument, so the third number is a part of the second and not added
   // to it.
   struct Outcome {
      int taken = 0;
      int refused = 0;
      int invalidArgument = 0;
   };
   DataManager manager(WithFiles({{"vmmetadata", CompressedFile(Serialized(FullMetadata("fd-1", 6).Get()))}}));
   // Shared by all sweeps and raised by 2 per variant: the variant has 10, the update after it 11,
   // the next variant 12. Variant versions thus stay even, and "% 4 == 0" below alternates: 10 and
   // 14 go one way, 12 and 16 the other. From an odd start that test would never be true.
   int64_t version = 10;
   // Calls hand with each variant; a variant is taken when the current version became its own.
   auto sweep = [&](auto make, auto hand, auto current) {
      Outcome outcome;
      using Value = std::remove_reference_t<decltype(*make(int64_t(0)))>;
      // The value type is taken from make's return type without calling it. Each variant is then a
      // fresh object at the current version, so removing a field from one doesn't affect the next.
      OvoTest::ForEachWithoutOneOptionalField<Value>(
         [&]() { return make(version); },
         [&](const Ref<Value>& value, const std::string& field) {
            SCOPED_TRACE(field);
            try {
               hand(value);
            } catch (const Plexo::Fault::InvalidArgument::Exception&) {
               // Only this fault is expected; any other exception leaves the sweep and fails the
               // test.
               ++outcome.invalidArgument;
            }
            (current() == version ? outcome.taken : outcome.refused)++;
            EXPECT_EQ(0, manager.inventory_.BrokenChanges());
            // The next update on this host as master still applies.
            ++version;
            // Sent after variants of every type, not just metadata. It fails if the variant before
            // it left the manager or the inventory without a base to update.
            manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(FullUpdate(version).Get()), false);
            EXPECT_EQ(version, manager.VmMetadata()->GetVersion());
            EXPECT_EQ(0, manager.inventory_.BrokenChanges());
            ++version;
         });
      return outcome;
   };
   auto metadataVersion = [&]() { return manager.VmMetadata()->GetVersion(); };
   auto full = [](int64_t v) { return FullMetadata("fd-1", v); };

   // Dictionary, its two arrays, the matrix, its two arrays, the protection list and its array.
   Outcome set = sweep(full, [&](const Ref<Ivex::VirtualMachineMetadata>& m) { manager->SetVmMetadata(m, false); },
                       metadataVersion);
   // Eight variants, of which three are refused: 5 + 3. An unset array inside the dictionary or
   // the matrix is accepted.
   EXPECT_EQ(5, set.taken);
   EXPECT_EQ(3, set.refused);  // without dictionary, matrix or protection list
   Outcome peer = sweep(full, [&](const Ref<Ivex::VirtualMachineMetadata>& m) { manager.PeerVmMetadata(m); },
                        metadataVersion);
   // One more is taken than from the server: metadata without a protection list is what peers
   // normally send, while the server has to supply one.
   EXPECT_EQ(6, peer.taken);
   EXPECT_EQ(2, peer.refused);  // without dictionary or matrix
   Outcome update = sweep(
      [](int64_t v) { return FullUpdate(v); },
      [&](const Ref<Ivex::VirtualMachineMetadataUpdate>& u) {
         manager->SetVmMetadata(Ref<Ivex::VirtualMachineMetadata>(u.Get()), false);
      },
      metadataVersion);
   // The eight fields of the full form and the two deletion arrays make ten, and an update may
   // leave out any one of them.
   EXPECT_EQ(10, update.taken);
   EXPECT_EQ(0, update.refused + update.invalidArgument);

   Outcome config = sweep([](int64_t v) { return RichConfig(v); },
                          [&](const Ref<Ivex::ConfigInfoEx>& c) {
                             // Alternates between server and peer from one variant to the next, so
                             // both ways in are used within a single sweep.
                             if (c->GetVersion() % 4 == 0) {
                                manager->SetClusterConfig(c);
                             } else {
                                manager.PeerClusterConfig(c);
                             }
                          },
                          [&]() { return manager.ConfigVersion(); });
   EXPECT_GT(config.taken, 0);
   EXPECT_EQ(0, config.invalidArgument);

   Outcome store = sweep([](int64_t v) { return RichStore(v); },
                         [&](const Ref<Ivex::KvStore>& s) {
                            std::string text = Serialized(s.Get());
                            Ref<OVOData> data = Compress(text);
                            manager->NewKvStore(3, s->GetVersion(), data->GetBuffer(), data->GetLength(), true,
                                                data->GetUncompressedLength());
                         },
                         [&]() { return manager.Fetch(3, 0).actualVersion; });
   EXPECT_EQ(1, store.taken);
   // Through the API, as a whole store and as an update of the one held.
   Outcome apiStore = sweep([](int64_t v) { return RichStore(v); },
                            [&](const Ref<Ivex::KvStore>& s) { manager->SetKvStore(s, "", s->GetVersion() % 4 == 0); },
                            [&]() { return manager.Fetch(3, 0).actualVersion; });
   EXPECT_EQ(1, apiStore.taken);
   EXPECT_EQ(0, apiStore.invalidArgument);

   Outcome list = sweep([](int64_t v) { return RichList(v); },
                        [&](const Ref<Ivex::HostList>& l) {
                           if (l->GetVersion() % 4 == 0) {
                              manager->SetHostList(l);
                           } else {
                              manager.PeerHostList(l);
                           }
                        },
                        [&]() { return manager->GetHostListVersion(); });
   EXPECT_GT(list.taken, 0);
   EXPECT_EQ(0, list.invalidArgument);
   EXPECT_EQ(0, manager.inventory_.BrokenChanges());
}

TEST(QuickDictionary, ALaterEntryReplacesAnEarlierOneAndAMissLeavesTheOutValue)
{
   StartProcess();
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   Ref<DictionaryEntries> hosts(DictionaryEntries::Create());
   // Two names under index 1 test the lookup by index; the VMs below do the opposite, with one
   // name under 3 and 4.
   hosts->Append(Entry(1, "first").Get());
   hosts->Append(Entry(1, "second").Get());
   dictionary->SetHosts(hosts.Get());
   Ref<DictionaryEntries> vms(DictionaryEntries::Create());
   vms->Append(Entry(3, "vm").Get());
   vms->Append(Entry(4, "vm").Get());
   dictionary->SetVms(vms.Get());
   QuickDictionary quick(dictionary.Get());
   struct Case {
      int32_t index;
      bool found;
      std::string name;
   };
   const Case hostCases[] = {{1, true, "second"}, {2, false, "untouched"}};
   for (const Case& c : hostCases) {
      // Starts with a known value, so a miss that clears or changes the output is noticed.
      std::string name = "untouched";
      EXPECT_EQ(c.found, quick.FindHostName(c.index, name));
      EXPECT_EQ(c.name, name);
   }
   const Case vmCases[] = {{3, true, "vm"}, {4, true, "vm"}, {5, false, "untouched"}};
   for (const Case& c : vmCases) {
      std::string name = "untouched";
      EXPECT_EQ(c.found, quick.FindVmName(c.index, name));
      EXPECT_EQ(c.name, name);
   }
   int32_t index = -1;
   EXPECT_TRUE(quick.FindVmIndex("vm", index));
   // The later entry wins in this direction too: "vm" gives 4, although index 3 still finds its
   // name.
   EXPECT_EQ(4, index);
   index = -1;
   EXPECT_FALSE(quick.FindVmIndex("other", index));
   EXPECT_EQ(-1, index);
}

// Names and indexes stay paired however far the maps grew while they were built.
TEST(QuickDictionary, EveryNameOfALargeDictionaryIsFoundBothWays)
{
   StartProcess();
   constexpr int32_t kVms = 5000;
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   Ref<DictionaryEntries> vms(DictionaryEntries::Create());
   for (int32_t number = 0; number < kVms; ++number) {
      vms->Append(Entry(number, "/ulmo/volumes/ds1/vm-" + std::to_string(number) + "/vm.cfg").Get());
   }
   dictionary->SetVms(vms.Get());
   QuickDictionary quick(dictionary.Get());
   // Asserted and not just expected, here and in the loop, so a broken map ends the test at once
   // and doesn't report thousands of failures.
   ASSERT_EQ(static_cast<size_t>(kVms), quick.GetVmCount());
   for (int32_t number = 0; number < kVms; ++number) {
      // Looks each VM up in both directions, so an index paired with a neighbour's name can't go
      // unnoticed.
      const std::string expected = "/ulmo/volumes/ds1/vm-" + std::to_string(number) + "/vm.cfg";
      std::string name;
      ASSERT_TRUE(quick.FindVmName(number, name)) << number;
      ASSERT_EQ(expected, name);
      int32_t index = -1;
      ASSERT_TRUE(quick.FindVmIndex(expected, index)) << expected;
      ASSERT_EQ(number, index);
   }
}

// The reader tool prints every file the manager writes: the host list as the
// plain text it is kept as, the others decompressed, a mask expanded on request.
TEST_F(ClusterManagerData, TheReaderToolPrintsEveryFileTheManagerWrites)
{
   DataManager manager;
   Ref<Ivex::HostList> list = List("fd-1", 4, {"host-a", kOwnId, "host-c"});
   manager->SetHostList(list);
   const std::string listFile = std::string(kOwnId) + "\n" + Serialized(list.Get());
   ASSERT_TRUE(manager.WaitForFile("hostlist", listFile));
   Ref<Ivex::ConfigInfoEx> config = Config("fd-1", 5);
   manager->SetClusterConfig(config);
   ASSERT_TRUE(manager.WaitForCompressedFile("clusterconfig", Serialized(config.Get())));
   Ref<Ivex::VirtualMachineMetadata> metadata = FullMetadata("fd-1", 6);
   // The byte 0x05 has bits 0 and 2 set. Base64 writes it as "BQ==", and the tool's expanded form
   // lists the bits as "0,2". Only the first restart entry gets a mask, so the text contains one
   // such place.
   metadata->GetCompatMatrix()->GetRestartCompat()->GetAt(0)->SetCompatMask(std::vector<uint8_t>{0x05});
   manager->SetVmMetadata(metadata, false);
   ASSERT_TRUE(WaitUntil([&]() { return !Inflate(manager.File("vmmetadata")).empty(); }));
   const std::string storeText = Serialized(Store("fd-1", 7).Get());
   Ref<OVOData> store = Compress(storeText);
   manager->NewKvStore(3, 7, store->GetBuffer(), store->GetLength(), true, store->GetUncompressedLength());
   ASSERT_TRUE(manager.WaitForCompressedFile("kvstore", storeText));

   auto printed = [&](const std::string& options, const std::string& file) {
      // The shell appends the tool's exit status to its output, so a single comparison covers
      // both.
      return OvoTest::RunCommand(std::string(OVO_PELLORN_PROGRAM) + " " + options + " " +
                                 manager.Path(file) + "; echo \"status=$?\"");
   };
   // Taken from the file, since the stored form leaves out the protection list and so differs from
   // the serialized object.
   const std::string metadataText = Inflate(manager.File("vmmetadata"));
   ASSERT_NE(std::string::npos, metadataText.find("<compatMask>BQ==</compatMask>")) << metadataText;
   // The form the tool prints for a compressed file: the text's length in decimal on a line of its
   // own, then the text and a newline.
   auto withLength = [](const std::string& text) { return std::to_string(text.size()) + "\n" + text + "\n"; };
   struct Case {
      const char* file;
      const char* options;
      std::string out;
   };
   // In the "-e" row the four characters of "BQ==" are replaced by "0,2", while the length stays
   // that of the stored text. No newline is added after the text there.
   const Case cases[] = {
      {"hostlist", "", listFile + "\n"},
      {"clusterconfig", "", withLength(Serialized(config.Get()))},
      {"vmmetadata", "", withLength(metadataText)},
      {"kvstore", "", withLength(storeText)},
      {"vmmetadata", "-e",
       std::to_string(metadataText.size()) + "\n" +
          metadataText.substr(0, metadataText.find("BQ==")) + "0,2" +
          metadataText.substr(metadataText.find("BQ==") + 4) + "status=0\n"},
   };
   for (const Case& c : cases) {
      // The "-e" row already ends with its status line, so it is added only to the rows without
      // options.
      const std::string expected = std::string(c.options).empty() ? c.out + "status=0\n" : c.out;
      EXPECT_EQ(expected, printed(c.options, c.file)) << c.file << " " << c.options;
   }
}

} // namespace
