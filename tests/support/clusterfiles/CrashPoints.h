#pragma once

// Every crash point of a writer's durable writes, replayed against the
// project's own reader.
//
// WriteRecorder runs the writer on a thread of its own whose file calls the
// kernel hands to the recorder (the syscall gate's listener). A call that
// touches the watched tree is made by the recorder itself, on the writer's
// descriptors, and noted; every other call runs as it is. CrashStates then
// rebuilds the tree as a power loss could leave it after each call:
//   - data not yet synced kept or lost in 512-byte pieces (past ten pieces,
//     each piece and each pair kept or lost alone, and every prefix);
//   - an append torn at any byte, the part not kept a tail of zeros;
//   - names (create, rename, unlink, mkdir) persisting in order, at least up
//     to the last one that a sync of its directory covered.
// CheckCrashStates materialises each state in the tree and reads it with the
// reader the test gives: it must read as the old contents, the new contents,
// or as what the test's judge accepts (an error handled as the agent means
// to); once the writer marked its success reported, only as the new. The
// new contents are the ones the test expects when it gives them, else what
// the writer left.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/clusterfiles/ClusterFiles.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace OvoTest {
namespace ClusterFiles {

constexpr size_t kSectorSize = 512;
// The label of the mark that says the writer reported its success.
constexpr const char* kReported = "reported";

// A directory tree: names relative to its root, each naming a node.
struct Tree {
   struct Node {
      bool directory = false;
      std::string content;
   };
   std::map<std::string, int> names;
   std::vector<Node> nodes;
};

// One call the writer made on the tree, or a mark it set.
struct WriteOp {
   enum Kind { kCreate, kMkdir, kRename, kUnlink, kRmdir, kWrite, kTruncate, kSync, kMark, kUnmodelled };
   Kind kind = kMark;
   // The name (a rename's source; a sync's file or directory, "" the root).
   std::string path;
   // A rename's target.
   std::string target;
   int node = -1;
   // A write's offset; a truncation's size.
   uint64_t offset = 0;
   // A write's bytes; a mark's label; an unmodelled call's name.
   std::string data;

   bool IsName() const
   {
      return kind == kCreate || kind == kMkdir || kind == kRename || kind == kUnlink || kind == kRmdir;
   }
   std::string Describe() const
   {
      switch (kind) {
      case kCreate: return "create " + path;
      case kMkdir: return "mkdir " + path;
      case kRename: return "rename " + path + " to " + target;
      case kUnlink: return "unlink " + path;
      case kRmdir: return "rmdir " + path;
      case kWrite:
         return "write " + std::to_string(data.size()) + " at " + std::to_string(offset) + " of " + path;
      case kTruncate: return "truncate " + path + " to " + std::to_string(offset);
      case kSync: return "fsync " + (path.empty() ? std::string(".") : path);
      case kMark: return "mark " + data;
      case kUnmodelled: return "unmodelled " + data + " on " + path;
      }
      return "?";
   }
};

namespace Detail {

inline std::string ParentOf(const std::string& name)
{
   size_t slash = name.rfind('/');
   return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// "." and ".." and repeated slashes taken out, without asking the file system.
inline std::string Lexical(const std::string& path)
{
   std::vector<std::string> parts;
   std::stringstream in(path);
   std::string part;
   while (std::getline(in, part, '/')) {
      if (part.empty() || part == ".") {
         continue;
      }
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
         continue;
      }
      parts.push_back(part);
   }
   std::string out;
   for (const std::string& each : parts) {
      out += "/" + each;
   }
   return out.empty() ? "/" : out;
}

inline std::string Real(const std::string& path)
{
   char resolved[PATH_MAX];
   return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

inline std::string DescriptorPath(long descriptor)
{
   char target[PATH_MAX];
   const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
   ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
   return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

} // namespace Detail

class WriteRecorder {
public:
   // Snapshots the tree under root; the writer must not have begun.
   explicit WriteRecorder(const std::string& root) : root_(Detail::Real(root))
   {
      Snapshot(root_, "");
      live_ = initial_.names;
   }
   WriteRecorder(const WriteRecorder&) = delete;
   WriteRecorder& operator=(const WriteRecorder&) = delete;

   // Runs work on a thread of its own through the recorder; false, with
   // nothing run, when the kernel refuses the trap.
   bool Record(const std::function<void()>& work)
   {
      SyscallGate gate;
      std::thread worker([&] {
         if (gate.TrapThisThread(Calls())) {
            work();
         }
      });
      if (!gate.WaitTrapped()) {
         worker.join();
         return false;
      }
      SyscallGate::Call call;
      while (gate.Next(call)) {
         Handle(gate, call);
      }
      worker.join();
      CheckWatch();
      return true;
   }

   // Called by the work, between its calls.
   void Mark(const std::string& label)
   {
      WriteOp op;
      op.kind = WriteOp::kMark;
      op.data = label;
      AddOp(op);
   }

   // The mark set once reached holds: asked before each call on the tree is
   // noted and once the work is done, so that it lands where the writer did
   // what reached tells, though that lies deep inside the writer. reached
   // runs on the recorder's thread while the writer waits in its call: it
   // must take no lock the writer holds across a call on the tree.
   void MarkWhen(const std::string& label, const std::function<bool()>& reached)
   {
      watchLabel_ = label;
      watch_ = reached;
   }

   const Tree& Initial() const { return initial_; }
   std::vector<WriteOp> Ops()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return ops_;
   }
   const std::string& Root() const { return root_; }

   // The calls the crash model does not know, described; none for a good recording.
   std::vector<std::string> Unmodelled()
   {
      std::vector<std::string> out;
      for (const WriteOp& op : Ops()) {
         if (op.kind == WriteOp::kUnmodelled) {
            out.push_back(op.Describe());
         }
      }
      return out;
   }

private:
   using Key = std::pair<dev_t, ino_t>;

   static std::vector<long> Calls()
   {
      return {
#ifdef SYS_open
         SYS_open, SYS_creat, SYS_rename, SYS_unlink, SYS_mkdir, SYS_rmdir, SYS_link, SYS_symlink, SYS_truncate,
#endif
         SYS_openat, SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_ftruncate, SYS_fsync, SYS_fdatasync,
         SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_mkdirat, SYS_linkat, SYS_symlinkat, SYS_fallocate,
         SYS_sync_file_range, SYS_copy_file_range,
      };
   }

   void Snapshot(const std::string& directory, const std::string& prefix)
   {
      struct stat status;
      if (prefix.empty() && lstat(directory.c_str(), &status) == 0) {
         nodeOf_[{status.st_dev, status.st_ino}] = AddNode(true, "");
      }
      for (const auto& entry : std::filesystem::directory_iterator(directory)) {
         const std::string name = prefix + entry.path().filename().string();
         const std::string full = entry.path().string();
         if (lstat(full.c_str(), &status) != 0) {
            continue;
         }
         const bool isDirectory = S_ISDIR(status.st_mode);
         const int node = AddNode(isDirectory, isDirectory ? "" : ReadBytes(full));
         initial_.names[name] = node;
         nodeOf_[{status.st_dev, status.st_ino}] = node;
         if (isDirectory) {
            Snapshot(full, name + "/");
         }
      }
   }

   int AddNode(bool directory, const std::string& content)
   {
      initial_.nodes.push_back({directory, content});
      directories_.push_back(directory);
      return static_cast<int>(initial_.nodes.size() - 1);
   }
   int NewNode(bool directory)
   {
      directories_.push_back(directory);
      return static_cast<int>(directories_.size() - 1);
   }

   // A call on the tree, noted after the watched mark when that was reached before it.
   void Add(const WriteOp& op)
   {
      CheckWatch();
      AddOp(op);
   }
   void AddOp(const WriteOp& op)
   {
      std::lock_guard<std::mutex> hold(lock_);
      ops_.push_back(op);
   }
   void CheckWatch()
   {
      if (watch_ && watch_()) {
         watch_ = nullptr;
         Mark(watchLabel_);
      }
   }

   // The tree's name for a path the writer gave; false outside the tree.
   bool Relative(long directory, const std::string& path, std::string& relative) const
   {
      std::string base;
      if (path.empty() || path[0] != '/') {
         if (directory == AT_FDCWD) {
            char cwd[PATH_MAX];
            base = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
         } else {
            base = Detail::DescriptorPath(directory);
         }
      }
      const std::string lexical = Detail::Lexical(base + "/" + path);
      const size_t slash = lexical.rfind('/');
      const std::string parent = Detail::Real(slash == 0 ? std::string("/") : lexical.substr(0, slash));
      const std::string full = (parent == "/" ? std::string() : parent) + lexical.substr(slash);
      if (full == root_) {
         relative.clear();
         return true;
      }
      if (full.compare(0, root_.size() + 1, root_ + "/") != 0) {
         return false;
      }
      relative = full.substr(root_.size() + 1);
      return true;
   }

   // The node an open descriptor names; -1 for one outside the tree.
   int NodeOfDescriptor(long descriptor) const
   {
      struct stat status;
      if (SyscallGate::Stat(descriptor, status) != 0) {
         return -1;
      }
      auto found = nodeOf_.find({status.st_dev, status.st_ino});
      return found == nodeOf_.end() ? -1 : found->second;
   }
   std::string NameOf(int node) const
   {
      for (const auto& entry : live_) {
         if (entry.second == node) {
            return entry.first;
         }
      }
      return std::string();
   }
   // A node that lost its last name is forgotten, so that a new file given
   // its inode number is a node of its own.
   void Unname(const std::string& name)
   {
      auto found = live_.find(name);
      if (found == live_.end()) {
         return;
      }
      const int node = found->second;
      live_.erase(found);
      for (const auto& entry : live_) {
         if (entry.second == node) {
            return;
         }
      }
      for (auto entry = nodeOf_.begin(); entry != nodeOf_.end(); ++entry) {
         if (entry->second == node) {
            nodeOf_.erase(entry);
            break;
         }
      }
   }

   static void Answer(SyscallGate& gate, const SyscallGate::Call& call, long result)
   {
      if (result < 0) {
         gate.Fail(call, errno);
      } else {
         gate.Return(call, result);
      }
   }

   void Unmodelled(SyscallGate& gate, const SyscallGate::Call& call, const char* name, const std::string& where)
   {
      WriteOp op;
      op.kind = WriteOp::kUnmodelled;
      op.data = name;
      op.path = where;
      Add(op);
      gate.Let(call);
   }

   void Handle(SyscallGate& gate, const SyscallGate::Call& call)
   {
      const uint64_t* a = call.args;
      switch (call.number) {
#ifdef SYS_open
      case SYS_open: return Open(gate, call, AT_FDCWD, a[0], static_cast<int>(a[1]), static_cast<int>(a[2]));
      case SYS_creat: return Open(gate, call, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, static_cast<int>(a[1]));
      case SYS_rename: return Rename(gate, call, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
      case SYS_unlink: return Unlink(gate, call, AT_FDCWD, a[0], 0);
      case SYS_rmdir: return Unlink(gate, call, AT_FDCWD, a[0], AT_REMOVEDIR);
      case SYS_mkdir: return Mkdir(gate, call, AT_FDCWD, a[0], static_cast<int>(a[1]));
      case SYS_link:
      case SYS_symlink:
      case SYS_truncate: return PathUnmodelled(gate, call, AT_FDCWD, call.number == SYS_link ? a[1] : a[0]);
#endif
      case SYS_openat:
         return Open(gate, call, static_cast<int>(a[0]), a[1], static_cast<int>(a[2]), static_cast<int>(a[3]));
      case SYS_renameat: return Rename(gate, call, static_cast<int>(a[0]), a[1], static_cast<int>(a[2]), a[3], 0);
      case SYS_renameat2:
         return Rename(gate, call, static_cast<int>(a[0]), a[1], static_cast<int>(a[2]), a[3],
                       static_cast<unsigned>(a[4]));
      case SYS_unlinkat: return Unlink(gate, call, static_cast<int>(a[0]), a[1], static_cast<int>(a[2]));
      case SYS_mkdirat: return Mkdir(gate, call, static_cast<int>(a[0]), a[1], static_cast<int>(a[2]));
      case SYS_linkat: return PathUnmodelled(gate, call, static_cast<int>(a[2]), a[3]);
      case SYS_symlinkat: return PathUnmodelled(gate, call, static_cast<int>(a[1]), a[2]);
      case SYS_write: return Write(gate, call, false);
      case SYS_pwrite64: return Write(gate, call, true);
      case SYS_ftruncate: return Truncate(gate, call);
      case SYS_fsync:
      case SYS_fdatasync: return Sync(gate, call);
      default: {
         // Writes the model does not know, on a descriptor of the tree.
         const int node = NodeOfDescriptor(static_cast<long>(a[0]));
         if (node < 0) {
            gate.Let(call);
            return;
         }
         Unmodelled(gate, call, ("system call " + std::to_string(call.number)).c_str(), NameOf(node));
      }
      }
   }

   void PathUnmodelled(SyscallGate& gate, const SyscallGate::Call& call, long directory, uint64_t pathAddress)
   {
      std::string path;
      std::string name;
      if (!SyscallGate::ReadText(pathAddress, path) || !Relative(directory, path, name)) {
         gate.Let(call);
         return;
      }
      Unmodelled(gate, call, ("system call " + std::to_string(call.number)).c_str(), name);
   }

   void Open(SyscallGate& gate, const SyscallGate::Call& call, long directory, uint64_t pathAddress, int flags,
             int mode)
   {
      std::string path;
      std::string name;
      if (!SyscallGate::ReadText(pathAddress, path) || !Relative(directory, path, name)) {
         gate.Let(call);
         return;
      }
      const bool existed = live_.count(name) != 0 || name.empty();
      const long result = syscall(SYS_openat, directory, path.c_str(), flags, mode);
      if (result < 0) {
         Answer(gate, call, result);
         return;
      }
      struct stat status;
      SyscallGate::Stat(result, status);
      int node = NodeOfDescriptor(result);
      if (node < 0 || !existed) {
         node = NewNode(S_ISDIR(status.st_mode));
         nodeOf_[{status.st_dev, status.st_ino}] = node;
         live_[name] = node;
         WriteOp op;
         op.kind = WriteOp::kCreate;
         op.path = name;
         op.node = node;
         Add(op);
      }
      if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
         WriteOp op;
         op.kind = WriteOp::kTruncate;
         op.path = name;
         op.node = node;
         op.offset = 0;
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Rename(SyscallGate& gate, const SyscallGate::Call& call, long fromDirectory, uint64_t fromAddress,
               long toDirectory, uint64_t toAddress, unsigned flags)
   {
      std::string from;
      std::string to;
      std::string fromName;
      std::string toName;
      const bool readable = SyscallGate::ReadText(fromAddress, from) && SyscallGate::ReadText(toAddress, to);
      const bool fromInside = readable && Relative(fromDirectory, from, fromName);
      const bool toInside = readable && Relative(toDirectory, to, toName);
      if (!fromInside && !toInside) {
         gate.Let(call);
         return;
      }
      if (!fromInside || !toInside || flags != 0) {
         Unmodelled(gate, call, "rename across the tree's edge or with flags", toInside ? toName : fromName);
         return;
      }
      const long result = syscall(SYS_renameat2, fromDirectory, from.c_str(), toDirectory, to.c_str(), flags);
      if (result == 0) {
         auto moved = live_.find(fromName);
         const int node = moved != live_.end() ? moved->second : -1;
         if (moved != live_.end()) {
            live_.erase(moved);
         }
         Unname(toName);
         live_[toName] = node;
         WriteOp op;
         op.kind = WriteOp::kRename;
         op.path = fromName;
         op.target = toName;
         op.node = node;
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Unlink(SyscallGate& gate, const SyscallGate::Call& call, long directory, uint64_t pathAddress, int flags)
   {
      std::string path;
      std::string name;
      if (!SyscallGate::ReadText(pathAddress, path) || !Relative(directory, path, name)) {
         gate.Let(call);
         return;
      }
      const long result = syscall(SYS_unlinkat, directory, path.c_str(), flags);
      if (result == 0) {
         WriteOp op;
         op.kind = (flags & AT_REMOVEDIR) != 0 ? WriteOp::kRmdir : WriteOp::kUnlink;
         op.path = name;
         auto found = live_.find(name);
         op.node = found != live_.end() ? found->second : -1;
         Unname(name);
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Mkdir(SyscallGate& gate, const SyscallGate::Call& call, long directory, uint64_t pathAddress, int mode)
   {
      std::string path;
      std::string name;
      if (!SyscallGate::ReadText(pathAddress, path) || !Relative(directory, path, name)) {
         gate.Let(call);
         return;
      }
      const long result = syscall(SYS_mkdirat, directory, path.c_str(), mode);
      if (result == 0) {
         struct stat status;
         const std::string full = root_ + "/" + name;
         const int node = NewNode(true);
         if (lstat(full.c_str(), &status) == 0) {
            nodeOf_[{status.st_dev, status.st_ino}] = node;
         }
         live_[name] = node;
         WriteOp op;
         op.kind = WriteOp::kMkdir;
         op.path = name;
         op.node = node;
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Write(SyscallGate& gate, const SyscallGate::Call& call, bool positioned)
   {
      const long descriptor = static_cast<long>(call.args[0]);
      const int node = NodeOfDescriptor(descriptor);
      std::string data;
      if (node < 0 || !SyscallGate::ReadMemory(call.args[1], static_cast<size_t>(call.args[2]), data)) {
         gate.Let(call);
         return;
      }
      uint64_t offset = call.args[3];
      if (!positioned) {
         const int fd = static_cast<int>(descriptor);
         struct stat status;
         if ((fcntl(fd, F_GETFL) & O_APPEND) != 0 && SyscallGate::Stat(fd, status) == 0) {
            offset = static_cast<uint64_t>(status.st_size);
         } else {
            offset = static_cast<uint64_t>(lseek(fd, 0, SEEK_CUR));
         }
      }
      const long result = positioned ? syscall(SYS_pwrite64, descriptor, data.data(), data.size(), call.args[3])
                                      : syscall(SYS_write, descriptor, data.data(), data.size());
      if (result > 0) {
         WriteOp op;
         op.kind = WriteOp::kWrite;
         op.path = NameOf(node);
         op.node = node;
         op.offset = offset;
         op.data = data.substr(0, static_cast<size_t>(result));
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Truncate(SyscallGate& gate, const SyscallGate::Call& call)
   {
      const long descriptor = static_cast<long>(call.args[0]);
      const int node = NodeOfDescriptor(descriptor);
      if (node < 0) {
         gate.Let(call);
         return;
      }
      const long result = syscall(SYS_ftruncate, descriptor, call.args[1]);
      if (result == 0) {
         WriteOp op;
         op.kind = WriteOp::kTruncate;
         op.path = NameOf(node);
         op.node = node;
         op.offset = call.args[1];
         Add(op);
      }
      Answer(gate, call, result);
   }

   void Sync(SyscallGate& gate, const SyscallGate::Call& call)
   {
      const long descriptor = static_cast<long>(call.args[0]);
      const int node = NodeOfDescriptor(descriptor);
      if (node < 0) {
         gate.Let(call);
         return;
      }
      const long result = syscall(call.number, descriptor);
      if (result == 0) {
         WriteOp op;
         op.kind = WriteOp::kSync;
         op.path = NameOf(node);
         op.node = node;
         Add(op);
      }
      Answer(gate, call, result);
   }

   const std::string root_;
   Tree initial_;
   // The names as the writer's calls left them.
   std::map<std::string, int> live_;
   std::map<Key, int> nodeOf_;
   std::vector<bool> directories_;
   std::mutex lock_;
   std::vector<WriteOp> ops_;
   std::string watchLabel_;
   std::function<bool()> watch_;
};

// From its construction to Restore, temporary directories are made on the
// machine's memory file system when it has one: the states are read there by
// the thousand, and a sync costs nothing. A fixture takes it as its first base.
class MemoryTemporaryDirectories {
public:
   MemoryTemporaryDirectories()
   {
      const char* saved = getenv("TMPDIR");
      saved_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
      struct stat status;
      if (stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) && access("/dev/shm", W_OK) == 0) {
         setenv("TMPDIR", "/dev/shm", 1);
      }
   }
   ~MemoryTemporaryDirectories() { Restore(); }
   MemoryTemporaryDirectories(const MemoryTemporaryDirectories&) = delete;
   MemoryTemporaryDirectories& operator=(const MemoryTemporaryDirectories&) = delete;

   void Restore()
   {
      if (saved_) {
         setenv("TMPDIR", saved_->c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
   }

private:
   std::optional<std::string> saved_;
};

// One state a crash could leave: each name with its content, none for a directory.
struct CrashState {
   std::map<std::string, std::optional<std::string>> entries;

   std::string Key() const
   {
      std::string key;
      for (const auto& entry : entries) {
         key += entry.first + (entry.second ? "=" + std::to_string(entry.second->size()) + ":" + *entry.second
                                            : std::string("/"));
         key += '\0';
      }
      return key;
   }
};

// The tree under root made exactly the state: what the state lacks goes,
// its directories stay or are made, its files are written anew.
inline void Materialize(const std::string& root, const CrashState& state)
{
   std::vector<std::filesystem::path> strays;
   for (auto entry = std::filesystem::recursive_directory_iterator(root);
        entry != std::filesystem::recursive_directory_iterator(); ++entry) {
      const std::string name = entry->path().string().substr(root.size() + 1);
      auto found = state.entries.find(name);
      if (found == state.entries.end() || found->second.has_value() != !entry->is_directory()) {
         strays.push_back(entry->path());
         entry.disable_recursion_pending();
      }
   }
   for (const std::filesystem::path& stray : strays) {
      std::filesystem::remove_all(stray);
   }
   for (const auto& entry : state.entries) {
      const std::string path = root + "/" + entry.first;
      if (!entry.second) {
         mkdir(path.c_str(), 0755);
      } else {
         WriteBytes(path, *entry.second);
      }
   }
}

class CrashStates {
public:
   struct State {
      CrashState state;
      // The first crash point that leaves it, described.
      std::string how;
      // Some crash point after the writer reported success leaves it.
      bool afterReport = false;
   };

   // relevant: the names the reader looks at (empty: all); states are told
   // apart by those names alone.
   CrashStates(const Tree& initial, const std::vector<WriteOp>& ops,
               const std::function<bool(const std::string&)>& relevant = {})
      : initial_(initial), ops_(ops), relevant_(relevant)
   {
      Build();
   }

   size_t CrashPoints() const { return crashPoints_; }
   const std::vector<State>& States() const { return states_; }
   CrashState Initial() const { return Project(Names(initial_.names, 0), Contents(0, false)); }
   CrashState Final() const { return Project(Names(initial_.names, NameOps(ops_.size()).size()), Contents(ops_.size(), false)); }

private:
   using Contents_t = std::map<int, std::string>;

   std::vector<size_t> NameOps(size_t end) const
   {
      std::vector<size_t> out;
      for (size_t i = 0; i < end; ++i) {
         if (ops_[i].IsName()) {
            out.push_back(i);
         }
      }
      return out;
   }

   // The names after the first count name operations.
   std::map<std::string, int> Names(std::map<std::string, int> names, size_t count) const
   {
      size_t applied = 0;
      for (size_t i = 0; i < ops_.size() && applied < count; ++i) {
         const WriteOp& op = ops_[i];
         if (!op.IsName()) {
            continue;
         }
         ++applied;
         switch (op.kind) {
         case WriteOp::kCreate:
         case WriteOp::kMkdir: names[op.path] = op.node; break;
         case WriteOp::kRename: {
            auto found = names.find(op.path);
            if (found != names.end()) {
               const int node = found->second;
               names.erase(found);
               names[op.target] = node;
            }
            break;
         }
         default: names.erase(op.path); break;
         }
      }
      return names;
   }

   // Each file node's content after ops [0, end): all of it, or (durable)
   // only up to its last sync.
   Contents_t Contents(size_t end, bool durable) const
   {
      Contents_t current;
      Contents_t synced;
      for (size_t node = 0; node < initial_.nodes.size(); ++node) {
         current[static_cast<int>(node)] = initial_.nodes[node].content;
      }
      synced = current;
      for (size_t i = 0; i < end; ++i) {
         const WriteOp& op = ops_[i];
         if (op.kind != WriteOp::kWrite && op.kind != WriteOp::kTruncate && op.kind != WriteOp::kSync) {
            continue;
         }
         std::string& content = current[op.node];
         if (op.kind == WriteOp::kWrite) {
            if (content.size() < op.offset + op.data.size()) {
               content.resize(op.offset + op.data.size(), '\0');
            }
            content.replace(op.offset, op.data.size(), op.data);
         } else if (op.kind == WriteOp::kTruncate) {
            content.resize(op.offset, '\0');
         } else if (op.kind == WriteOp::kSync) {
            synced[op.node] = content;
         }
      }
      return durable ? synced : current;
   }

   CrashState Project(const std::map<std::string, int>& names, const Contents_t& contents) const
   {
      CrashState state;
      for (const auto& entry : names) {
         if (relevant_ && !relevant_(entry.first)) {
            continue;
         }
         if (IsDirectory(entry.second)) {
            state.entries[entry.first] = std::nullopt;
         } else {
            auto found = contents.find(entry.second);
            state.entries[entry.first] = found != contents.end() ? found->second : std::string();
         }
      }
      return state;
   }

   bool IsDirectory(int node) const
   {
      if (node >= 0 && static_cast<size_t>(node) < initial_.nodes.size()) {
         return initial_.nodes[node].directory;
      }
      for (const WriteOp& op : ops_) {
         if (op.node == node && (op.kind == WriteOp::kMkdir)) {
            return true;
         }
      }
      return false;
   }

   // What a crash can leave of a file whose synced content is durable and
   // whose written content is current.
   static std::vector<std::pair<std::string, std::string>> Images(const std::string& durable,
                                                                  const std::string& current)
   {
      std::vector<std::pair<std::string, std::string>> out;
      if (durable == current) {
         out.emplace_back(current, "");
         return out;
      }
      const size_t length = std::max(durable.size(), current.size());
      std::string oldBytes = durable;
      std::string newBytes = current;
      oldBytes.resize(length, '\0');
      newBytes.resize(length, '\0');
      std::vector<size_t> differing;
      for (size_t sector = 0; sector * kSectorSize < length; ++sector) {
         const size_t at = sector * kSectorSize;
         const size_t size = std::min(kSectorSize, length - at);
         if (oldBytes.compare(at, size, newBytes, at, size) != 0) {
            differing.push_back(sector);
         }
      }
      std::vector<std::set<size_t>> kept;
      const size_t count = differing.size();
      if (count <= 10) {
         for (size_t mask = 0; mask < (size_t(1) << count); ++mask) {
            std::set<size_t> set;
            for (size_t bit = 0; bit < count; ++bit) {
               if ((mask >> bit) & 1) {
                  set.insert(differing[bit]);
               }
            }
            kept.push_back(set);
         }
      } else {
         // None, all, each one and each pair alone kept or lost, and every prefix.
         const std::set<size_t> all(differing.begin(), differing.end());
         kept.push_back({});
         kept.push_back(all);
         for (size_t i = 0; i < count; ++i) {
            kept.push_back({differing[i]});
            std::set<size_t> allBut = all;
            allBut.erase(differing[i]);
            kept.push_back(allBut);
            kept.push_back(std::set<size_t>(differing.begin(), differing.begin() + static_cast<long>(i) + 1));
            for (size_t j = i + 1; j < count; ++j) {
               kept.push_back({differing[i], differing[j]});
               std::set<size_t> allButTwo = allBut;
               allButTwo.erase(differing[j]);
               kept.push_back(allButTwo);
            }
         }
      }
      std::set<std::string> seen;
      auto build = [&](size_t size, const std::set<size_t>& keep, const std::string& how) {
         std::string image(size, '\0');
         for (size_t i = 0; i < size; ++i) {
            image[i] = keep.count(i / kSectorSize) != 0 ? newBytes[i] : oldBytes[i];
         }
         if (seen.insert(image).second) {
            out.emplace_back(image, how);
         }
      };
      auto describe = [](const std::set<size_t>& keep) {
         std::string text = "sectors kept {";
         for (size_t sector : keep) {
            text += (text.back() == '{' ? "" : ",") + std::to_string(sector);
         }
         return text + "}";
      };
      for (size_t size : {current.size(), durable.size()}) {
         for (const std::set<size_t>& keep : kept) {
            build(size, keep, std::to_string(size) + " bytes, " + describe(keep));
         }
      }
      if (current.size() > durable.size() + 1) {
         // The append torn at every byte: what is kept of it, or zeros, with
         // the older part's pieces kept or lost with it.
         std::set<size_t> appended;
         std::set<size_t> older;
         for (size_t sector : differing) {
            (sector * kSectorSize >= durable.size() ? appended : older).insert(sector);
         }
         std::set<size_t> all(differing.begin(), differing.end());
         for (size_t size = durable.size() + 1; size < current.size(); ++size) {
            for (const std::set<size_t>* keep : {&all, &appended, &older}) {
               build(size, *keep, "torn at " + std::to_string(size) + ", " + describe(*keep));
            }
            build(size, {}, "torn at " + std::to_string(size) + ", a tail of zeros");
         }
      }
      return out;
   }

   void Build()
   {
      std::map<std::string, size_t> index;
      bool reported = false;
      for (size_t end = 0; end <= ops_.size(); ++end) {
         if (end > 0 && ops_[end - 1].kind == WriteOp::kMark) {
            reported = reported || ops_[end - 1].data == kReported;
         } else {
            ++crashPoints_;
         }
         const std::string point =
            end == 0 ? std::string("before the first call") : "after #" + std::to_string(end) + " " + ops_[end - 1].Describe();
         // Names: in order, at least up to the last one a directory sync covered.
         const std::vector<size_t> nameOps = NameOps(end);
         size_t mustPersist = 0;
         for (size_t i = 0; i < end; ++i) {
            const WriteOp& op = ops_[i];
            if (op.kind != WriteOp::kSync || !IsDirectory(op.node)) {
               continue;
            }
            for (size_t j = nameOps.size(); j-- > mustPersist;) {
               const WriteOp& named = ops_[nameOps[j]];
               if (nameOps[j] < i && (Detail::ParentOf(named.path) == op.path ||
                                      (named.kind == WriteOp::kRename && Detail::ParentOf(named.target) == op.path))) {
                  mustPersist = j + 1;
                  break;
               }
            }
         }
         const Contents_t durable = Contents(end, true);
         const Contents_t current = Contents(end, false);
         for (size_t persisted = mustPersist; persisted <= nameOps.size(); ++persisted) {
            const std::map<std::string, int> names = Names(initial_.names, persisted);
            // The files whose content a crash can still change, with their images.
            std::vector<int> files;
            std::vector<std::vector<std::pair<std::string, std::string>>> images;
            for (const auto& entry : names) {
               if (IsDirectory(entry.second) || (relevant_ && !relevant_(entry.first)) ||
                   std::find(files.begin(), files.end(), entry.second) != files.end()) {
                  continue;
               }
               auto d = durable.find(entry.second);
               auto c = current.find(entry.second);
               files.push_back(entry.second);
               images.push_back(Images(d != durable.end() ? d->second : std::string(),
                                       c != current.end() ? c->second : std::string()));
            }
            const std::string namesHow = "names " + std::to_string(persisted) + "/" + std::to_string(nameOps.size());
            Combine(names, files, images, point + "; " + namesHow, reported, index);
         }
      }
   }

   void Combine(const std::map<std::string, int>& names, const std::vector<int>& files,
                const std::vector<std::vector<std::pair<std::string, std::string>>>& images, const std::string& how,
                bool reported, std::map<std::string, size_t>& index)
   {
      size_t product = 1;
      for (const auto& each : images) {
         product = std::min<size_t>(product * each.size(), 1000000);
      }
      // Every combination while they are few; else each file varied alone.
      std::vector<std::vector<size_t>> choices;
      if (product <= 20000) {
         std::vector<size_t> choice(files.size(), 0);
         for (;;) {
            choices.push_back(choice);
            size_t i = 0;
            for (; i < choice.size(); ++i) {
               if (++choice[i] < images[i].size()) {
                  break;
               }
               choice[i] = 0;
            }
            if (i == choice.size()) {
               break;
            }
         }
      } else {
         for (size_t i = 0; i < files.size(); ++i) {
            for (size_t image = 0; image < images[i].size(); ++image) {
               std::vector<size_t> choice(files.size(), 0);
               choice[i] = image;
               choices.push_back(choice);
            }
         }
      }
      for (const std::vector<size_t>& choice : choices) {
         Contents_t contents;
         std::string detail;
         for (size_t i = 0; i < files.size(); ++i) {
            contents[files[i]] = images[i][choice[i]].first;
            if (!images[i][choice[i]].second.empty()) {
               detail += "; file " + std::to_string(files[i]) + ": " + images[i][choice[i]].second;
            }
         }
         CrashState state = Project(names, contents);
         const std::string key = state.Key();
         auto found = index.find(key);
         if (found == index.end()) {
            index[key] = states_.size();
            states_.push_back({state, how + detail, reported});
         } else if (reported) {
            State& known = states_[found->second];
            if (!known.afterReport) {
               known.afterReport = true;
               known.how = how + detail;
            }
         }
      }
   }

   const Tree& initial_;
   const std::vector<WriteOp> ops_;
   const std::function<bool(const std::string&)> relevant_;
   size_t crashPoints_ = 0;
   std::vector<State> states_;
};

// A reading the test's judge accepts though it is neither the old nor the new
// contents, and why; or why not.
struct Verdict {
   bool accepted = false;
   std::string why;
};

struct CrashReport {
   std::string kind;
   size_t crashPoints = 0;
   size_t states = 0;
   size_t old = 0;
   size_t newer = 0;
   std::map<std::string, size_t> handled;
   size_t wrong = 0;
   // The first few states read wrong: how the crash left them and what was read.
   std::vector<std::string> wrongStates;
   // Calls the crash model does not know (a recording to be mended).
   std::vector<std::string> unmodelled;

   size_t Handled() const
   {
      size_t total = 0;
      for (const auto& entry : handled) {
         total += entry.second;
      }
      return total;
   }
   std::string Summary() const
   {
      std::string text = kind + ": " + std::to_string(crashPoints) + " crash points, " + std::to_string(states) +
                         " states: " + std::to_string(old) + " old, " + std::to_string(newer) + " new, " +
                         std::to_string(Handled()) + " handled";
      if (!handled.empty()) {
         text += " (";
         bool first = true;
         for (const auto& entry : handled) {
            text += (first ? "" : "; ") + entry.first + ": " + std::to_string(entry.second);
            first = false;
         }
         text += ")";
      }
      return text + ", " + std::to_string(wrong) + " wrong";
   }
   std::string Details() const
   {
      std::string text;
      for (const std::string& each : unmodelled) {
         text += "\n   not modelled: " + each;
      }
      for (const std::string& each : wrongStates) {
         text += "\n   " + each;
      }
      return text;
   }
};

// What a reader makes of the tree, as the test reads and judges it.
template <class Reading>
struct CrashCheck {
   std::string kind;
   // The names the reader looks at (empty: all).
   std::function<bool(const std::string&)> relevant;
   std::function<Reading()> read;
   std::function<std::string(const Reading&)> text;
   // Empty: only the old and the new contents pass.
   std::function<Verdict(const Reading& got, const Reading& old, const Reading& newer)> judge;
   // The new contents the writer should have left; unset: whatever it left.
   std::optional<Reading> expected;
};

// Every state the recording allows, materialised in the recorder's tree and
// read; the tree is left in the final state.
template <class Reading>
CrashReport CheckCrashStates(WriteRecorder& recorder, const CrashCheck<Reading>& check)
{
   CrashReport report;
   report.kind = check.kind;
   report.unmodelled = recorder.Unmodelled();
   const std::vector<WriteOp> ops = recorder.Ops();
   CrashStates states(recorder.Initial(), ops, check.relevant);
   report.crashPoints = states.CrashPoints();
   report.states = states.States().size();
   Materialize(recorder.Root(), states.Initial());
   const Reading old = check.read();
   Materialize(recorder.Root(), states.Final());
   const Reading newer = check.expected ? *check.expected : check.read();
   const std::string oldText = check.text(old);
   const std::string newText = check.text(newer);
   for (const CrashStates::State& state : states.States()) {
      Materialize(recorder.Root(), state.state);
      const Reading got = check.read();
      const std::string gotText = check.text(got);
      std::string why;
      if (gotText == newText) {
         ++report.newer;
         continue;
      }
      if (gotText == oldText && !state.afterReport) {
         ++report.old;
         continue;
      }
      if (gotText == oldText) {
         why = "the old contents after the success was reported";
      } else if (check.judge) {
         Verdict verdict = check.judge(got, old, newer);
         if (verdict.accepted && !state.afterReport) {
            ++report.handled[verdict.why];
            continue;
         }
         why = state.afterReport ? "not the new contents after the success was reported" : verdict.why;
      } else {
         why = "neither the old nor the new contents";
      }
      ++report.wrong;
      if (report.wrongStates.size() < 6) {
         report.wrongStates.push_back(why + ": read " + gotText + " (old " + oldText + ", new " + newText +
                                      ") after a crash " + state.how);
      }
   }
   Materialize(recorder.Root(), states.Final());
   return report;
}

} // namespace ClusterFiles
} // namespace OvoTest
