// The datastore benchmarks on raw file calls, the yardstick of the agent's
// datastore: the same blocks, made once beforehand, put in place with one
// pwrite each and one fsync per pass; the file read back with one pread;
// message 20 as a copy of the ready entries into one buffer and, to read it,
// each entry's path taken out into a path-to-slot map. No checksum, encoding,
// lock or protection state. Built without the project's include paths.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "DatastoreBench.h"

namespace {

namespace Ds = OvoBench::Datastores;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// A record block of the VM: the path's length and text at the entry's start.
std::string Block(const std::string& path)
{
   std::string block(Ds::kBlockSize, '\0');
   const uint32_t length = static_cast<uint32_t>(path.size());
   std::memcpy(&block[16], &length, sizeof length);
   std::memcpy(&block[20], path.data(), path.size());
   return block;
}

class PlainDatastores {
public:
   PlainDatastores()
   {
      std::string pattern = (std::filesystem::temp_directory_path() / "ovo-bench-XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) {
         directory_ = pattern;
      }
   }
   ~PlainDatastores()
   {
      if (!directory_.empty()) {
         std::error_code ignored;
         std::filesystem::remove_all(directory_, ignored);
      }
   }
   PlainDatastores(const PlainDatastores&) = delete;
   PlainDatastores& operator=(const PlainDatastores&) = delete;

   bool Start()
   {
      if (directory_.empty()) {
         error_ = "mkdtemp failed";
         return false;
      }
      header_.assign(Ds::kBlockSize, '\0');
      for (int vm = 0; vm < Ds::kVmCount; ++vm) {
         blocks_.push_back(Block(Ds::VmPath(directory_ + "/ds", vm)));
      }
      // The failover and read file: 1,600 slots.
      failoverPath_ = directory_ + "/failover";
      return FreshFile(failoverPath_, failover_) && WriteBlocks(failover_, 0, 0, Ds::kVmsPerDatastore, true) &&
             fsync(failover_) == 0;
   }

   double FirstPass()
   {
      const int datastore = nextDatastore_++ % Ds::kDatastoreCount;
      return WholePass(directory_ + "/ds" + std::to_string(datastore), datastore * Ds::kVmsPerDatastore,
                       Ds::kVmsPerDatastore);
   }

   double LocalPass() { return WholePass(directory_ + "/local", 0, Ds::kVmCount); }

   double ReadOnAcquire()
   {
      const int fd = open(failoverPath_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         return Fail("cannot open the list file");
      }
      std::vector<char> bytes(Ds::kBlockSize * (Ds::kVmsPerDatastore + 1));
      const Clock::time_point start = Clock::now();
      const ssize_t read = pread(fd, bytes.data(), bytes.size(), 0);
      const Clock::time_point end = Clock::now();
      close(fd);
      if (read != static_cast<ssize_t>(bytes.size())) {
         return Fail("short read of the list file");
      }
      benchmark::DoNotOptimize(bytes.data());
      return Seconds(start, end);
   }

   double FailoverPass()
   {
      const int host = failovers_++ % (Ds::kVmsPerDatastore / Ds::kVmsPerHost);
      const Clock::time_point start = Clock::now();
      // The version stays: no header, as on the agent's side.
      if (!WriteBlocks(failover_, 0, host * Ds::kVmsPerHost, Ds::kFailoverChanges, false) || fsync(failover_) != 0) {
         return Fail("the failover writes failed");
      }
      return Seconds(start, Clock::now());
   }

   double Message20()
   {
      const Clock::time_point start = Clock::now();
      std::vector<char> payload(Ds::kReplyHeaderSize + Ds::kEntrySize * Ds::kVmsPerDatastore, 0);
      for (int slot = 0; slot < Ds::kVmsPerDatastore; ++slot) {
         std::memcpy(payload.data() + Ds::kReplyHeaderSize + Ds::kEntrySize * static_cast<size_t>(slot),
                     blocks_[static_cast<size_t>(slot)].data() + 16, Ds::kEntrySize);
      }
      std::unordered_map<std::string, int> pathToIndex;
      for (int slot = 0; slot < Ds::kVmsPerDatastore; ++slot) {
         const char* entry = payload.data() + Ds::kReplyHeaderSize + Ds::kEntrySize * static_cast<size_t>(slot);
         uint32_t length = 0;
         std::memcpy(&length, entry, sizeof length);
         pathToIndex.emplace(std::string(entry + 4, length), slot);
      }
      const Clock::time_point end = Clock::now();
      if (pathToIndex.size() != static_cast<size_t>(Ds::kVmsPerDatastore)) {
         return Fail("message 20 did not carry the 1,600 slots back");
      }
      return Seconds(start, end);
   }

   const std::string& Error() const { return error_; }

private:
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   bool FreshFile(const std::string& path, int& fd)
   {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
         Fail("cannot create " + path);
         return false;
      }
      return true;
   }

   // The blocks of count VMs from first, the table's slot 0 holding VM
   // tableFirst; then the header when asked.
   bool WriteBlocks(int fd, int tableFirst, int first, int count, bool header)
   {
      for (int vm = first; vm < first + count; ++vm) {
         const std::string& block = blocks_[static_cast<size_t>(vm)];
         const off_t offset = static_cast<off_t>(Ds::kBlockSize) * (vm - tableFirst + 1);
         if (pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
            return false;
         }
      }
      return !header || pwrite(fd, header_.data(), header_.size(), 0) == static_cast<ssize_t>(header_.size());
   }

   // A fresh file's whole table written and synced; the seconds of the writes and the sync.
   double WholePass(const std::string& path, int first, int count)
   {
      int fd = -1;
      if (!FreshFile(path, fd)) {
         return -1;
      }
      const Clock::time_point start = Clock::now();
      const bool written = WriteBlocks(fd, first, first, count, true) && fsync(fd) == 0;
      const Clock::time_point end = Clock::now();
      close(fd);
      if (!written) {
         return Fail("the pass's writes failed");
      }
      return Seconds(start, end);
   }

   std::string directory_;
   std::string header_;
   std::vector<std::string> blocks_;
   std::string failoverPath_;
   int failover_ = -1;
   int nextDatastore_ = 0;
   int failovers_ = 0;
   std::string error_;
};

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   PlainDatastores target;
   if (!target.Start()) {
      std::fprintf(stderr, "plain datastore bench: %s\n", target.Error().c_str());
      return 1;
   }
   OvoBench::RegisterDatastoreBenchmarks(target);
   OvoBench::RunBenchmarks("raw pwrite, fsync and pread");
   return 0;
}
