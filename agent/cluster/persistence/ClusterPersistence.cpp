/*
 * Stores typed, versioned values on disk or in the config store and fetches newer versions of them
 * from other hosts. QueueStore keeps one waiting value per type, which a single StoreDataWork run
 * writes out. An election message starts VersionChange, which sends a request over the master's
 * connection or a new one; the peer answers through HandleFetchRequest, and HandleFetchReply
 * passes the data to the type's registered handler and ends the fetch. Pending stores and fetches
 * are guarded by lock_, while transport callbacks reach the object through a CallbackLink, so that
 * they find nothing once it is destroyed.
 */
#include "agent/cluster/persistence/ClusterPersistence.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "agent/common/OvoConfigStore.h"
#include "common/InstallPaths.h"
#include "common/YoxClock.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

struct ClusterPersistence::CallbackLink {
   // A leaf: shared while a callback runs, so the persistence outlives it.
   std::shared_mutex lock;
   // Null once the persistence is destroyed. Callbacks test it while they hold the lock shared;
   // the destructor clears it while it holds the lock alone.
   ClusterPersistence* owner;
};

// Neither manager class below overrides this, so with or without a cluster manager a fetch
// connects through the message library.
void PersistenceManager::AsyncConnect(const std::string& hostId, const std::string& thumbprint,
                                      const std::string& address, uint32_t port, const ConnectCompletion& completion,
                                      const DeadCnxCallback& dead, Ref<MsgConnection>& out)
{
   MsgLib::AsyncConnect(hostId, thumbprint, address, port, completion, dead, out);
}

namespace {

// The cluster manager's own calls.
class ManagerCalls final : public PersistenceManager {
public:
   explicit ManagerCalls(ClusterManagerImpl* manager) : manager_(manager) {}

   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) override
   {
      manager_->QueueRetryIo(retry, description, item);
   }
   void GetMaster(Ref<MasterConnection>& out) override { manager_->GetMaster(out); }
   bool GetHostInfo(const std::string& hostId, Ref<Ivex::HostInfo>& out) override
   {
      return manager_->GetHostInfo(hostId, out);
   }
   uint32_t GetErrorLogThrottleLevel() override
   {
      return static_cast<uint32_t>(manager_->GetSettings().ipErrorLogThrottleLevel);
   }
   uint32_t GetErrorLogIntervalMicros() override
   {
      return static_cast<uint32_t>(manager_->GetSettings().ipErrorLogInterval);
   }
   void RunLongTask(const std::function<void()>& item) override { manager_->RunLongTask(item); }

private:
   // Borrowed and used unchecked by each call, so it must not be null and must outlive this
   // object. The ClusterPersistence constructor picks this class only for a non-null manager.
   ClusterManagerImpl* manager_;
};

// Without a cluster manager: work runs at once, no host is known, no master.
class NoManager final : public PersistenceManager {
public:

   // The item runs inside this call, on the caller's stack, so a caller must not hold a lock that
   // the item takes.
   void QueueRetryIo(bool, const std::string&, const std::function<void()>& item) override { item(); }
   void GetMaster(Ref<MasterConnection>&) override {}
   // With no host known, VersionChange gives up before it connects to anyone.
   bool GetHostInfo(const std::string&, Ref<Ivex::HostInfo>&) override { return false; }
};

std::string ErrorText(int error)
{
   char buffer[256];
   // This form of strerror_r returns the text's address, which need not be the buffer, so the
   // return value is what counts. It is copied into the string before the buffer goes out of
   // scope.
   return strerror_r(error, buffer, sizeof(buffer));
}

// Monotonic, so that fetch timeouts do not shift when the wall clock is set.
int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// The transport's per-address throttle, for the lines of what a peer sent.
bool ShouldLogPeerLine(MsgConnection* connection, const char* reason, std::string& prefix,
                       std::string* peerAddress = nullptr)
{
   std::string address;
   int port = 0;
   if (connection != nullptr) {
      connection->GetPeerAddress(address, port);
   }
   // Filled in even when the line is to be suppressed, as the throttle's answer comes after it.
   if (peerAddress != nullptr) {
      *peerAddress = address;
   }
   return MsgLib::ShouldLogPeerError(address, reason, prefix);
}

// Compares the text exactly, so two spellings of one IPv6 address do not match. A host without an
// address list has nothing listed.
bool IsListedAddress(const Ivex::HostInfo& host, const std::string& address)
{
   const Plexo::Array<std::string>* addresses = host.GetIpAddress();
   for (int32_t i = 0; addresses != nullptr && i < addresses->GetLength(); ++i) {
      if (addresses->GetAt(i) == address) {
         return true;
      }
   }
   return false;
}

Ref<ClusterFileIO> FileIO()
{
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   if (io.IsNull()) {
      ClusterFileIO::Create();
      io = ClusterFileIO::GetInstance();
   }
   return io;
}

// Lowest byte first, whatever the machine's byte order: 10 27 00 00 in hex gives 0x2710 = 10000.
// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more would not
// fit a signed int.
uint32_t ReadUint32(const char* bytes)
{
   const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
   return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
}

// The inverse of ReadUint32, so a file's length word reads back the same on any machine.
void WriteUint32(char* bytes, uint32_t value)
{
   for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
   }
}

// Copied bytewise because a payload offset need not be aligned for T. The value is taken in the
// machine's own byte order and nothing is bounds-checked here: the caller has to check the payload
// length first.
template <class T>
T Field(const char* payload, size_t offset)
{
   T value;
   std::memcpy(&value, payload + offset, sizeof(value));
   return value;
}

template <class T>
void PutField(char* payload, size_t offset, T value)
{
   std::memcpy(payload + offset, &value, sizeof(value));
}

// A file that ends before the bytes it must hold: no I/O error, no value.
constexpr int kShortRead = -1;

// 0 with all length bytes read; the error (or kShortRead) logged otherwise.
int ReadPart(ClusterFileIO::File& file, const std::string& path, uint64_t offset, char* buffer, uint32_t length)
{
   int bytesRead = 0;
   // A length of zero succeeds without a read, as for a compressed file that holds nothing after
   // its length word. The cast to int holds because ReadOpenFile refuses larger files beforehand.
   int error = length == 0 ? 0 : file.ReadAt(offset, buffer, static_cast<int>(length), bytesRead);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Read of file %1 failed: %2", path, ErrorText(error));
      return error;
   }
   if (static_cast<uint32_t>(bytesRead) < length) {
      ClusterLog(LOG_ERROR, "Short Read of file %1", path);
      return kShortRead;
   }
   return 0;
}

// Three outcomes: a value (found set, 0 returned), no value (found left alone, 0 returned) for an
// empty or truncated file, and an error code for a failed stat or read or an oversized file. The
// caller must clear found beforehand.
int ReadOpenFile(ClusterFileIO::File& file, const std::string& path, bool compressed, bool& found,
                 Ref<OVOData>& data)
{
   struct stat status;
   int error = file.Stat(status);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Stat of file %1 failed: %2", path, ErrorText(error));
      return error;
   }
   if (status.st_size == 0) {
      ClusterLog(LOG_INFO, "Empty persistent store file %1", path);
      return 0;
   }
   // The file I/O layer reads at most INT32_MAX bytes at once.
   if (static_cast<uint64_t>(status.st_size) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      ClusterLog(LOG_ERROR, "Read of file %1 failed: %2", path, ErrorText(EFBIG));
      return EFBIG;
   }
   uint32_t size = static_cast<uint32_t>(status.st_size);
   uint32_t uncompressedLength = 0;
   uint64_t offset = 0;
   if (compressed) {
      char word[4];
      error = ReadPart(file, path, 0, word, sizeof(word));
      if (error != 0) {
         return error == kShortRead ? 0 : error;
      }
      uncompressedLength = ReadUint32(word);
      // A compressed file starts with its uncompressed length: of 104 bytes, 4 are that word and
      // 100 the data, read from offset 4. A file under 4 bytes has already returned as a short
      // read, so the subtraction cannot wrap.
      size -= sizeof(word);
      offset = sizeof(word);
   }
   Ref<OVOData> value(new OVOData(size, compressed, uncompressedLength));
   error = ReadPart(file, path, offset, value->GetBuffer(), size);
   if (error != 0) {
      return error == kShortRead ? 0 : error;
   }
   // Handed out only after the whole value was read, so the caller does not see a partly filled
   // buffer.
   data = value;
   found = true;
   return 0;
}

} // namespace

// Life

ClusterPersistence::ClusterPersistence(ClusterManagerImpl* manager, int32_t fetchTimeoutSeconds)
   : ClusterPersistence(nullptr,
                        manager != nullptr ? std::unique_ptr<PersistenceManager>(new ManagerCalls(manager))
                                           : std::unique_ptr<PersistenceManager>(new NoManager),
                        fetchTimeoutSeconds)
{
}

ClusterPersistence::ClusterPersistence(PersistenceManager* manager, int32_t fetchTimeoutSeconds)
   : ClusterPersistence(manager, nullptr, fetchTimeoutSeconds)
{
}

// Both public constructors end here, with either a borrowed manager or an owned one. Members are
// initialised in the order of their declaration, so ownManager_ has to be declared before
// manager_, and manager_ before fetchLines_, which already calls through it.
ClusterPersistence::ClusterPersistence(PersistenceManager* manager, std::unique_ptr<PersistenceManager> ownManager,
                                       int32_t fetchTimeoutSeconds)
   : ownManager_(std::move(ownManager)),
     manager_(manager != nullptr ? manager : ownManager_.get()),
     fetchTimeoutSeconds_(fetchTimeoutSeconds),
     fetchLines_(manager_->GetErrorLogThrottleLevel(), manager_->GetErrorLogIntervalMicros()),
     link_(new CallbackLink{{}, this}),
     lock_(new YoxMutex("ClusterPersistenceLock", 4))
{
}

ClusterPersistence::~ClusterPersistence()
{
   // Waits for the callbacks that are running, then shuts out later ones. A callback holds this
   // lock shared, so the last reference must not be dropped from inside one: the thread would wait
   // for itself.
   std::unique_lock<std::shared_mutex> guard(link_->lock);
   link_->owner = nullptr;
}

ClusterPersistence::FetchInfo::~FetchInfo()
{
   // Closes only a connection opened for this fetch. One borrowed from the master is kept in
   // masterConnection and stays open for its other users.
   if (!connection.IsNull()) {
      connection->Close();
   }
}

const char* ClusterPersistence::TypeToString(int32_t type)
{
   // Indexed by the type number, so the order matters: 0 is hostlist and 3 is kv-store.
   static const char* const kNames[kTypeCount] = {"hostlist", "cluster-config", "vm-metadata", "kv-store"};
   if (!IsValidType(type)) {
      ClusterLog(LOG_ERROR, "ClusterPersistence::TypeToString: Bad type %1", type);
      LATTIX_ASSERT(IsValidType(type));
   }
   return kNames[type];
}

void ClusterPersistence::RegisterType(int32_t type, const FetchedHandler& onFetched,
                                      const FetchRequestHandler& onFetchRequest)
{
   LATTIX_ASSERT(IsValidType(type));
   // A type can be registered once. The message handlers read both arrays without lock_, so
   // registration has to be complete before the listeners can deliver anything.
   LATTIX_ASSERT(!onFetched_[type] && !onFetchRequest_[type]);
   onFetched_[type] = onFetched;
   onFetchRequest_[type] = onFetchRequest;
}

void ClusterPersistence::RegisterListeners()
{
   replyBuilder_ = &ClusterPersistence::BuildReply;
   // Through the link: once the persistence is gone its messages are dropped.
   std::shared_ptr<CallbackLink> link = link_;
   for (uint32_t type : {5u, 6u}) {
      RegisterMsgTypeListener(type, [link](MsgConnection* connection, MsgLib::Msg* message) {
         // Held shared through the whole of ReadComplete, so messages on several threads can run
         // side by side while the destructor has to wait for them.
         std::shared_lock<std::shared_mutex> guard(link->lock);
         if (link->owner != nullptr) {
            link->owner->ReadComplete(connection, message);
         }
      });
   }
}

void ClusterPersistence::StartVersionChangeListening(ClusterElection* election)
{
   // Unlike the link, this is a counted reference: the persistence stays alive as long as the
   // election keeps the callback or a task made from it is still queued.
   Ref<ClusterPersistence> self(this);
   election->SetVersionCallback([self](int32_t type, int64_t version, const std::string& hostId,
                                       const ElectionMsgRecord& record, int32_t tcpPort) {
      // The election's thread is no pool thread, and connections are used
      // only from those: the fetch starts as a long task.
      const std::string address = record.address;
      // The task may run after the callback has returned, so it captures copies of the host id and
      // address rather than references to the election's record.
      self->manager_->RunLongTask([self, type, version, hostId, address, tcpPort]() {
         self->VersionChange(type, version, hostId, address, tcpPort);
      });
   });
}

// Writes

void ClusterPersistence::QueueStore(int32_t type, const std::string& fileName, int64_t version,
                                    const Ref<OVOData>& data, const StoreCompletion& completion)
{
   LATTIX_ASSERT(IsValidType(type));
   bool startWork = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // One slot per type, and the latest value wins. If version 6 arrives while version 5 still
      // waits, 6 takes its slot, the count stays 1, and the completion of 5 does not run. If 5 is
      // already being written, the worker holds its own reference and still completes it.
      if (pendingStore_[type].IsNull()) {
         ++pendingStoreCount_;
      }
      pendingStore_[type] = new StoreInfo(type, fileName, version, data, completion);
      // Keeps it to one worker at a time, so two writes do not meet on the same temporary file.
      if (!storeInFlight_) {
         storeInFlight_ = true;
         startWork = true;
      }
   }
   // Queued after the lock is let go: a manager without queues runs the work at once.
   if (startWork) {
      Ref<ClusterPersistence> self(this);
      manager_->QueueRetryIo(GetIOError() != 0, fileName, [self]() { self->StoreDataWork(); });
   }
}

void ClusterPersistence::StoreDataWork()
{
   // Chosen once per run, so all values written in this run go to the same kind of store.
   const bool useStore = ConfigStore()->IsEnabled();
   // Held except while a value is written and its completion runs.
   lock_->Lock();
   // Repeats until a pass leaves nothing. If version 6 arrives while 5 is being written, the slot
   // is not empty and the count stays 1; after the write the slot no longer holds 5, so it is kept
   // and the next pass writes 6.
   while (pendingStoreCount_ != 0) {
      ClusterLog(LOG_TRIVIA, "StoreDataWork: %1 pending", pendingStoreCount_);
      for (int32_t type = 0; type < kTypeCount; ++type) {
         // A counted copy, as QueueStore may replace the slot while the lock is off.
         Ref<StoreInfo> store = pendingStore_[type];
         if (store.IsNull()) {
            continue;
         }
         lock_->Unlock();
         int32_t result = useStore ? WriteToConfigStore(*store) : WriteToFile(*store);
         // Runs without lock_, so the completion may itself call QueueStore. It is given the
         // write's error code too: a failed value is dropped from its slot like a written one and
         // is not tried again here.
         if (store->completion) {
            store->completion(store->type, store->version, result);
         }
         lock_->Lock();
         // A newer value that came meanwhile stays for the next pass.
         if (pendingStore_[type].Get() == store.Get()) {
            pendingStore_[type] = nullptr;
            --pendingStoreCount_;
         }
      }
   }
   // Cleared under the same hold of the lock that saw the count at zero. A QueueStore therefore
   // either adds its value in time for the loop or finds the flag down and starts a new worker;
   // with a gap between the two, a value could be left waiting.
   storeInFlight_ = false;
   lock_->Unlock();
}

// Writes a temporary file next to the target, syncs it and renames it over the target, so a reader
// or a crash meets the old value or the new one but no mixture. A failure before the rename leaves
// the old file as it was.
int32_t ClusterPersistence::WriteToFile(const StoreInfo& store)
{
   const std::string path = GetInstallPath(store.fileName);
   const std::string temporary = path + "_";
   int32_t error = 0;
   const OVOData& data = *store.data;
   Ref<ClusterFileIO> io = FileIO();
   Ref<ClusterFileIO::File> file;
   // WriteAt is given the length as an int, so anything above INT32_MAX is refused before a file
   // is opened.
   if (data.GetLength() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      error = EFBIG;
   } else {
      error = io->OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 01600, file);
   }
   if (error != 0) {
      Record(error);
      return error;
   }
   uint64_t offset = 0;
   // The layout that ReadOpenFile expects: a compressed value is preceded by its uncompressed
   // length in 4 bytes, a plain one starts at offset 0. The file does not say which it is, so the
   // reader must be told.
   if (data.IsCompressed()) {
      char word[4];
      WriteUint32(word, data.GetUncompressedLength());
      error = file->WriteAt(0, word, sizeof(word));
      offset = sizeof(word);
   }
   ClusterLog(LOG_TRIVIA, "Data length %1", data.GetLength());
   // An empty plain value leaves an empty file, which reads back as no value.
   if (error == 0 && data.GetLength() != 0) {
      error = file->WriteAt(offset, data.GetBuffer(), static_cast<int>(data.GetLength()));
   }
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Write to %1 failed: %2", temporary, ErrorText(error));
   } else {
      // Must come before the rename; otherwise a power loss could leave the new name on data that
      // never reached the disk.
      error = file->Sync();
      if (error != 0) {
         ClusterLog(LOG_ERROR, "Fsync of %1 failed: %2", temporary, ErrorText(error));
      }
   }
   // Closed on the failure paths as well. A failed close becomes EIO only when there is no earlier
   // error, so the first cause is the one reported.
   if (file->Close() != 0 && error == 0) {
      error = EIO;
   }
   file = nullptr;
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Error writing data");
      Record(error);
      return error;
   }
   error = io->Rename(temporary, path);
   if (error != 0) {
      ClusterLog(LOG_INFO, "Rename %1 to %2 failed\n", temporary, path);
   } else {
      // The store is reported done: the new name must outlive a power loss.
      error = io->SyncDirectoryOf(path);
      if (error != 0) {
         ClusterLog(LOG_ERROR, "Fsync of the directory of %1 failed: %2", path, ErrorText(error));
      }
   }
   // Success is recorded as well, so QueueStore's next look at GetIOError comes after this write's
   // outcome and not just after failures.
   Record(error);
   return error;
}

// Reads

void ClusterPersistence::ReadFromFile(const std::string& fileName, bool compressed, bool& found, int32_t& error,
                                      Ref<OVOData>& data)
{
   // The compressed argument has to match how the value was written. With a mismatch the first
   // four data bytes would be taken for a length, or the length for data.
   found = false;
   const std::string path = GetInstallPath(fileName);
   Ref<ClusterFileIO::File> file;
   error = FileIO()->OpenFile(path, O_RDONLY, 0, file);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Open of file %1 failed: %2", path, ErrorText(error));
      // A missing or busy file counts as no value: the caller gets found false and error 0. Other
      // open errors are passed on.
      if (error == ENOENT || error == EBUSY) {
         error = 0;
      }
   } else {
      error = ReadOpenFile(*file, path, compressed, found, data);
      file->Close();
   }
   Record(error);
}

// Fetches

void ClusterPersistence::BuildReply(int32_t type, int64_t requestedVersion, int64_t actualVersion,
                                    const OVOData* data, Ref<MsgLib::Msg>& reply)
{
   // Null data makes a reply of the fixed part alone, with both lengths 0. The fields are at
   // offsets 0, 8, 16, 24 and 28, the same that HandleFetchReply reads, and the data follows the
   // fixed part.
   uint32_t dataLength = data != nullptr ? data->GetLength() : 0;
   reply = new MsgLib::Msg(kFetchReplyFixedLength + dataLength, OVO_FETCH_PERSISTENT_DATA_REPLY);
   char* payload = reply->GetData();
   PutField<int32_t>(payload, 0, type);
   // Sets the four bytes before the 64-bit version to zero, so that no leftover memory is sent in
   // them.
   PutField<int32_t>(payload, 4, 0);
   PutField<int64_t>(payload, 8, requestedVersion);
   PutField<int64_t>(payload, 16, actualVersion);
   PutField<int32_t>(payload, 24, static_cast<int32_t>(dataLength));
   // Also tells the receiver how to take the data: nonzero means compressed, zero means plain.
   PutField<int32_t>(payload, 28, data != nullptr ? static_cast<int32_t>(data->GetUncompressedLength()) : 0);
   if (dataLength != 0) {
      std::memcpy(payload + kFetchReplyFixedLength, data->GetBuffer(), dataLength);
   }
}

void ClusterPersistence::ReadComplete(MsgConnection* connection, MsgLib::Msg* message)
{
   switch (message->GetType()) {
   case OVO_FETCH_PERSISTENT_DATA_MSG:
      HandleFetchRequest(connection, message);
      return;
   case OVO_FETCH_PERSISTENT_DATA_REPLY:
      HandleFetchReply(connection, message);
      return;
   default:
      ClusterLog(LOG_ERROR, "ClusterPersistence::ReadComplete: Unexpected message of type %1", message->GetType());
   }
}

void ClusterPersistence::HandleFetchRequest(MsgConnection* connection, MsgLib::Msg* message)
{
   ClusterLog(LOG_TRIVIA, "OVO_FETCH_PERSISTENT_DATA_MSG");
   // The exact size is required before the fields are read, as Field does not check its offsets.
   // This length includes the message header, which is why SendFetchRequest subtracts
   // kMinMsgLength when it sizes the payload.
   if (message->GetLength() != kFetchRequestLength) {
      ClusterLog(LOG_VERBOSE, "Bad size for OVO_FETCH_PERSISTENT_DATA_MSG");
      connection->Close();
      return;
   }
   const char* payload = message->GetData();
   int32_t type = Field<int32_t>(payload, 0);
   int64_t requestedVersion = Field<int64_t>(payload, 8);
   // A negative type would index outside the handlers as well.
   if (!IsValidType(type) || !onFetchRequest_[type]) {
      ClusterLog(LOG_VERBOSE, "Bad persistent type %1 for OVO_FETCH_PERSISTENT_DATA_MSG", type);
      connection->Close();
      return;
   }
   Ref<MsgLib::Msg> reply;
   FUZZ_REACHED("ClusterPersistence::HandleFetchRequest");
   // The handler looks up the value and uses the builder it is given to make the reply. When it
   // leaves the reply null, nothing is sent and the connection stays open.
   onFetchRequest_[type](type, requestedVersion, replyBuilder_ ? replyBuilder_ : ReplyBuilder(&BuildReply), reply);
   if (reply.IsNull()) {
      return;
   }
   try {
      connection->Send(reply);
   } catch (const std::exception&) {
      connection->Close();
   }
}

void ClusterPersistence::HandleFetchReply(MsgConnection* connection, MsgLib::Msg* message)
{
   // A member may send replies as fast as its connection carries them: the
   // line of a dropped one goes through the peer-error throttle, per kind.
   std::string prefix;
   uint32_t payloadLength = message->GetDataLength();
   // Must precede the reads below, which take fields from the whole fixed part.
   if (payloadLength < kFetchReplyFixedLength) {
      if (ShouldLogPeerLine(connection, "short fetch reply", prefix)) {
         ClusterLog(LOG_ERROR, "%1Short OVOMsgHostListReply", prefix);
      }
      return;
   }
   const char* payload = message->GetData();
   int32_t type = Field<int32_t>(payload, 0);
   int64_t requestedVersion = Field<int64_t>(payload, 8);
   int64_t actualVersion = Field<int64_t>(payload, 16);
   int32_t dataLength = Field<int32_t>(payload, 24);
   int32_t uncompressedLength = Field<int32_t>(payload, 28);
   // Added in 64 bits, as a data length of 2147483647 plus the fixed part would overflow an int. A
   // negative length is caught here too: it gives less than the fixed part, which the payload is
   // known to have, so the later casts to unsigned hold.
   int64_t expected = static_cast<int64_t>(dataLength) + kFetchReplyFixedLength;
   if (static_cast<int64_t>(payloadLength) != expected) {
      if (ShouldLogPeerLine(connection, "fetch reply length", prefix)) {
         ClusterLog(LOG_ERROR, "%1OVO_FETCH_PERSISTENT_DATA_REPLY: Expected length %2 got %3", prefix, payloadLength,
                    expected);
      }
      return;
   }
   if (!IsValidType(type)) {
      if (ShouldLogPeerLine(connection, "fetch reply type", prefix)) {
         ClusterLog(LOG_ERROR, "%1OVO_FETCH_PERSISTENT_DATA_REPLY: Bad type %2", prefix, type);
      }
      return;
   }
   // Checked here so that no handler sizes anything from an impossible length.
   if (!IsPlausibleUncompressedLength(uncompressedLength, static_cast<uint32_t>(dataLength))) {
      if (ShouldLogPeerLine(connection, "fetch reply uncompressed length", prefix)) {
         ClusterLog(LOG_ERROR, "%1OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length %2 for data length %3",
                    prefix, uncompressedLength, dataLength);
      }
      return;
   }
   {
      // Any peer can send a reply; only the one asked answers.
      YoxMutex::ScopedLock hold(lock_.Get());
      const Ref<FetchInfo>& pending = pendingFetch_[type];
      if (pending.IsNull() || connection == nullptr || pending->RequestConnection() != connection) {
         // Released early, so that the address lookup and the logging do not run under the lock.
         hold.Release();
         std::string address;
         if (ShouldLogPeerLine(connection, "unasked fetch reply", prefix, &address)) {
            ClusterLog(LOG_WARNING,
                       "%1OVO_FETCH_PERSISTENT_DATA_REPLY: type %2 from %3 answers no fetch on its connection - dropped",
                       prefix, type, address);
         }
         return;
      }
   }
   FUZZ_REACHED("ClusterPersistence::HandleFetchReply");
   ClusterLog(LOG_TRIVIA, "OVO_FETCH_PERSISTENT_DATA_REPLY: type %1 requested %2 actual %3", type,
              requestedVersion, actualVersion);
   // An actual version of 0 brings no value: the handler is skipped, yet the fetch still ends
   // below. The handler runs without lock_, so it may store the value through QueueStore, which
   // takes that lock.
   if (actualVersion != 0 && onFetched_[type]) {
      onFetched_[type](type, actualVersion, payload + kFetchReplyFixedLength, static_cast<uint32_t>(dataLength),
                       uncompressedLength != 0, static_cast<uint32_t>(uncompressedLength));
   }
   // Declared before the lock so that it goes after it: when this is the last reference, the
   // connection is closed with lock_ already released.
   Ref<FetchInfo> ended;
   YoxMutex::ScopedLock hold(lock_.Get());
   const Ref<FetchInfo>& pending = pendingFetch_[type];
   // Checked again because the lock was off during the handler. If a fetch of version 9 has
   // meanwhile replaced that of 7 on the same master connection, the reply to 7 delivers its data
   // but leaves the fetch of 9 pending.
   if (!pending.IsNull() && pending->version == requestedVersion && pending->RequestConnection() == connection) {
      ended.Swap(pendingFetch_[type]);
   }
}

void ClusterPersistence::VersionChange(int32_t type, int64_t version, const std::string& hostId,
                                       const std::string& address, int32_t port)
{
   Ref<Ivex::HostInfo> host;
   const bool known = manager_->GetHostInfo(hostId, host) && !host.IsNull();
   const bool listed = known && IsListedAddress(*host, address);
   std::string prefix;
   if (ShouldLogFetch(address, listed, prefix)) {
      ClusterLog(LOG_VERBOSE, "%1Version[%2] %3 from %4,%5", prefix, type, version, hostId, address);
   }
   // The type comes from the election's message and indexes pendingFetch_ below, so it is checked
   // before that.
   if (!IsValidType(type)) {
      return;
   }
   Ref<MasterConnection> master;
   manager_->GetMaster(master);
   if (!master.IsNull() && master->GetHostId() == hostId) {
      ClusterLog(LOG_TRIVIA, "VersionChange: Using master connection");
   } else if (!master.IsNull()) {
      ClusterLog(LOG_TRIVIA, "Fetching from non-master: master host id %1 != %2", master->GetHostId(), hostId);
      // The master's open connection is used only when the master is the host that announced the
      // version; for another host a new connection is made.
      master = nullptr;
   } else {
      ClusterLog(LOG_TRIVIA, "VersionChange: No master");
   }
   if (!known) {
      if (ShouldLogFetch(address, false, prefix)) {
         ClusterLog(LOG_INFO, "%1Host %2 not in host list - aborting fetch for %3", prefix, hostId, type);
      }
      return;
   }

   // Held to the end of the method. FetchConnected and DeadCnx take the same lock, so a callback
   // on another thread waits until the new fetch is in its slot.
   YoxMutex::ScopedLock hold(lock_.Get());
   const Ref<FetchInfo>& pending = pendingFetch_[type];
   if (!pending.IsNull()) {
      // Widened before the multiplication: 30 seconds are 30000000 microseconds, but beyond 2147
      // seconds the product would not fit 32 bits.
      if (Now() - pending->startTime > static_cast<int64_t>(fetchTimeoutSeconds_) * 1000000) {
         if (ShouldLogFetch(address, listed, prefix)) {
            ClusterLog(LOG_ERROR, "%1Fetch timeout of %2 seconds from host %3,%4 for version [%5] %6", prefix,
                       fetchTimeoutSeconds_, hostId, address, type, version);
         }
         AbandonFetch(type);
      } else if (pending->version >= version) {
         if (ShouldLogFetch(address, listed, prefix)) {
            ClusterLog(LOG_VERBOSE, "%1Already fetching newer version %2 > %3", prefix, pending->version, version);
         }
         return;
      }
   }
   if (ShouldLogFetch(address, listed, prefix)) {
      ClusterLog(LOG_INFO, "%1Fetching version[%2] %3 from %4,%5", prefix, type, version, hostId, address);
   }
   Ref<FetchInfo> fetch(new FetchInfo(type, version, Now(), address, listed));
   if (!master.IsNull()) {
      fetch->masterConnection = master->GetConnection();
      // In its slot before the request goes out: HandleFetchReply accepts a reply only for a
      // pending fetch, and a failed send clears the slot by type.
      pendingFetch_[type] = fetch;
      SendFetchRequest(fetch, master->GetConnection());
      return;
   }
   if (ShouldLogFetch(address, listed, prefix)) {
      ClusterLog(LOG_VERBOSE, "%1Attempting AsyncConnect to fetch version from %2 @ %3:%4", prefix, hostId, address,
                 port);
   }
   // The callbacks capture the link and not the persistence, so a slow connection attempt does not
   // keep it alive.
   std::shared_ptr<CallbackLink> link = link_;
   try {
      manager_->AsyncConnect(
         hostId, host->GetSslThumbprint(), address, static_cast<uint32_t>(port),
         [link](MsgConnection* connection, bool connected) {
            std::shared_lock<std::shared_mutex> guard(link->lock);
            if (link->owner != nullptr) {
               link->owner->FetchConnected(connection, connected);
            }
         },
         [link](MsgConnection* connection) {
            std::shared_lock<std::shared_mutex> guard(link->lock);
            if (link->owner != nullptr) {
               link->owner->DeadCnx(connection);
            }
         },
         fetch->connection);
   } catch (const std::exception& failure) {
      if (ShouldLogFetch(address, listed, prefix)) {
         ClusterLog(LOG_ERROR, "%1AsyncConnect failed %2", prefix, failure.what());
      }
      // The new fetch has replaced any older one, and it has ended.
      Ref<FetchInfo> replaced;
      replaced.Swap(pendingFetch_[type]);
      return;
   }
   pendingFetch_[type] = fetch;
}

// Called with lock_ held. A non-null connection is the master's; null means the one that was
// opened for the fetch.
void ClusterPersistence::SendFetchRequest(const Ref<FetchInfo>& fetch, MsgConnection* connection)
{
   Ref<MsgLib::Msg> request(new MsgLib::Msg(kFetchRequestLength - MsgLib::kMinMsgLength,
                                            OVO_FETCH_PERSISTENT_DATA_MSG));
   char* payload = request->GetData();
   PutField<int32_t>(payload, 0, fetch->type);
   PutField<int32_t>(payload, 4, 0);
   PutField<int64_t>(payload, 8, fetch->version);
   MsgConnection* target = connection != nullptr ? connection : fetch->connection.Get();
   std::string failure;
   // A write on a closed connection fails in a transport line of its own,
   // once for each of a stranger's versions.
   if (target->IsClosed()) {
      failure = "connection closed";
   } else {
      try {
         target->Send(request);
         // Only the fetch's own connection is given a read timeout and started reading here. The
         // master's is already in use by others, and its settings are left alone.
         if (connection == nullptr) {
            target->SetReadTimeout(fetchTimeoutSeconds_ * 1000000);
            target->AsyncRead();
         }
         return;
      } catch (const std::exception& error) {
         failure = error.what();
      }
   }
   std::string prefix;
   if (ShouldLogFetch(fetch->address, fetch->listed, prefix)) {
      ClusterLog(LOG_INFO, "%1VersionChange: Error sending to %2: %3", prefix, fetch->address, failure);
   }
   // Has to be the last use of fetch: FetchConnected passes the slot itself by reference, and this
   // empties it.
   AbandonFetch(fetch->type);
}

void ClusterPersistence::FetchConnected(MsgConnection* connection, bool connected)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   int32_t type = FindFetch(connection);
   // The fetch may have timed out or been replaced while it was connecting; its late result is
   // then ignored.
   if (type < 0) {
      return;
   }
   ClusterLog(LOG_TRIVIA, "Matched fetch of type %1 connected %2", type, connected);
   if (connected) {
      SendFetchRequest(pendingFetch_[type], nullptr);
   } else {
      AbandonFetch(type);
   }
}

void ClusterPersistence::DeadCnx(MsgConnection* connection)
{
   ClusterLog(LOG_TRIVIA, "ClusterPersistence::DeadCnx");
   YoxMutex::ScopedLock hold(lock_.Get());
   // Finds nothing when the fetch has already been answered or replaced, so the death of an old
   // connection does not end a newer fetch of the same type.
   int32_t type = FindFetch(connection);
   if (type >= 0) {
      AbandonFetch(type);
   }
}

// Needs lock_ held and a non-null connection: a fetch over the master's has no connection of its
// own, so null would match it.
int32_t ClusterPersistence::FindFetch(MsgConnection* connection)
{
   for (int32_t type = 0; type < kTypeCount; ++type) {
      if (!pendingFetch_[type].IsNull() && pendingFetch_[type]->connection.Get() == connection) {
         return type;
      }
   }
   return -1;
}

void ClusterPersistence::AbandonFetch(int32_t type)
{
   // A datagram started the fetch, and anyone can send one in a member's name
   // with a rising version: its failure marks no address, or two a minute
   // would have the election drop every datagram from that member. A master
   // whose connection fails is the election's to mark.
   Ref<FetchInfo> fetch;
   // Empties the slot first; the connection is closed as the local reference goes, unless someone
   // else still holds the fetch. Needs lock_ held, and an already empty slot is left as it is.
   fetch.Swap(pendingFetch_[type]);
}

bool ClusterPersistence::ShouldLogFetch(const std::string& address, bool listed, std::string& prefix)
{
   // Throttled by address, with listed telling the throttle whether the address belongs to the
   // named host.
   return fetchLines_.ShouldLog(address, prefix, listed);
}

// Dump

void ClusterPersistence::Dump(Lattix::Writer* writer, const std::string& prefix)
{
   const std::string inner = prefix + "   ";
   const std::string innermost = inner + "   ";
   // Held while the text is put together, so stores and fetches are shown as of one moment.
   YoxMutex::ScopedLock hold(lock_.Get());
   std::string text = Lattix::FormatToString("%1ClusterPersistence:\n", prefix);
   Lattix::FormatAppend(text, "%1storeDataThreadRunning=%2 storeCount=%3\n", inner, storeInFlight_,
                        pendingStoreCount_);
   if (storeInFlight_) {
      Lattix::FormatAppend(text, "%1Pending stores:\n", inner);
      for (const Ref<StoreInfo>& store : pendingStore_) {
         if (!store.IsNull()) {
            Lattix::FormatAppend(text, "%1type=%2 name=%3\n", innermost, TypeToString(store->type),
                                 store->fileName);
         }
      }
   }
   Lattix::FormatAppend(text, "%1Pending fetches:\n", inner);
   const int64_t now = Now();
   for (const Ref<FetchInfo>& fetch : pendingFetch_) {
      if (!fetch.IsNull()) {
         // The elapsed time is in microseconds. fromMaster is derived: a fetch without a
         // connection of its own goes over the master's.
         Lattix::FormatAppend(text, "%1type=%2 version=%3 elapsedTime=%4 ipAddr=%5 fromMaster=%6\n", innermost,
                              TypeToString(fetch->type), fetch->version, now - fetch->startTime, fetch->address,
                              fetch->connection.IsNull());
      }
   }
   // The writer may be slow, so the finished text is written without holding up stores and
   // fetches.
   hold.Release();
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace Cluster
} // namespace Ivex
