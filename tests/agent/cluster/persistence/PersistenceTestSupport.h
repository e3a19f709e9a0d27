#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "common/InstallPaths.h"
#include "lattix/main/Ref.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"

namespace OvoTest {

// The configuration directory moved to a temporary one while it lives.
class ConfigurationDirectory {
public:
   ConfigurationDirectory() : saved_(GetInstallPath("")) { SetInstallRoot(directory_.Path()); }
   ~ConfigurationDirectory() { SetInstallRoot(saved_); }
   ConfigurationDirectory(const ConfigurationDirectory&) = delete;
   ConfigurationDirectory& operator=(const ConfigurationDirectory&) = delete;

   const TempDir& Directory() const { return directory_; }

private:
   TempDir directory_;
   std::string saved_;
};

// The cluster manager's part: every work item on a thread of its own, joined
// when the stand-in goes; the hosts and the master as the test sets them.
class StandinManager : public Ivex::Cluster::PersistenceManager {
public:
   struct Queued {
      bool retry;
      std::string description;
   };

   ~StandinManager() override { JoinItems(); }

   // Waits until every item queued so far has ended.
   void JoinItems()
   {
      std::vector<std::thread> threads;
      {
         std::lock_guard<std::mutex> guard(lock_);
         threads.swap(threads_);
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
   }

   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      queued_.push_back({retry, description});
      threads_.emplace_back([item]() {
         YoxThreadContext context;
         item();
      });
   }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = master_;
   }
   bool GetHostInfo(const std::string& hostId, Lattix::Ref<Ivex::HostInfo>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = hosts_.find(hostId);
      if (found == hosts_.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
   uint32_t GetErrorLogThrottleLevel() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return errorLogThrottleLevel_;
   }
   // Read when the persistence is made.
   void SetErrorLogThrottleLevel(uint32_t level)
   {
      std::lock_guard<std::mutex> guard(lock_);
      errorLogThrottleLevel_ = level;
   }
   void AsyncConnect(const std::string& hostId, const std::string& thumbprint, const std::string& address,
                     uint32_t port, const ConnectCompletion& completion, const DeadCnxCallback& dead,
                     Lattix::Ref<MsgConnection>& out) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (connectsThrow_) {
            throw std::runtime_error("no connection can start");
         }
      }
      PersistenceManager::AsyncConnect(hostId, thumbprint, address, port, completion, dead, out);
      std::lock_guard<std::mutex> guard(lock_);
      lastConnection_ = out;
   }
   // The connection the last connect started; null before any.
   Lattix::Ref<MsgConnection> LastConnection()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return lastConnection_;
   }

   // Every connect that follows throws at once, as the transport's does when
   // not even its unbound attempt can start.
   void SetConnectsThrow(bool connectsThrow)
   {
      std::lock_guard<std::mutex> guard(lock_);
      connectsThrow_ = connectsThrow;
   }

   void SetMaster(const Lattix::Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   void AddHost(const std::string& hostId, const Lattix::Ref<Ivex::HostInfo>& host)
   {
      std::lock_guard<std::mutex> guard(lock_);
      hosts_[hostId] = host;
   }
   std::vector<Queued> QueuedItems()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return queued_;
   }

private:
   std::mutex lock_;
   std::vector<std::thread> threads_;
   std::vector<Queued> queued_;
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
   std::map<std::string, Lattix::Ref<Ivex::HostInfo>> hosts_;
   bool connectsThrow_ = false;
   Lattix::Ref<MsgConnection> lastConnection_;
   uint32_t errorLogThrottleLevel_ = 5;
};

// The test's own reading of a compressed persisted file: a little-endian
// uint32 length, then a zlib stream of exactly that many bytes. False when the
// bytes are not that.
inline bool DecodeCompressedFile(const std::string& bytes, std::string& text)
{
   if (bytes.size() < 4) {
      return false;
   }
   uint32_t length = 0;
   for (int i = 3; i >= 0; --i) {
      length = length << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
   }
   std::string out(length, '\0');
   uLongf outLength = length;
   uLong inLength = static_cast<uLong>(bytes.size() - 4);
   if (uncompress2(reinterpret_cast<Bytef*>(&out[0]), &outLength,
                   reinterpret_cast<const Bytef*>(bytes.data() + 4), &inLength) != Z_OK ||
       outLength != length || inLength != bytes.size() - 4) {
      return false;
   }
   text = out;
   return true;
}

// A zlib stream of the text, made by zlib itself.
inline std::string Deflated(const std::string& text)
{
   uLongf length = compressBound(static_cast<uLong>(text.size()));
   std::string out(length, '\0');
   compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()));
   out.resize(length);
   return out;
}

// Polls, every millisecond for up to ten seconds, a condition no callback tells of.
inline bool WaitUntil(const std::function<bool()>& condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// Little-endian bytes of an integer.
template <class T>
std::string LittleEndian(T value)
{
   std::string bytes(sizeof(T), '\0');
   for (size_t i = 0; i < sizeof(T); ++i) {
      bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
   }
   return bytes;
}

} // namespace OvoTest
