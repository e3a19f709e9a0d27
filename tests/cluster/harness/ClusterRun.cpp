/*
 * Builds a disposable cluster of simulated hosts on one machine, injects faults into it and takes
 * it down again. Setup takes a slot, opens a locked record, claims a subnet, writes keys and
 * configuration, and gives each host a holder process whose namespaces the agents and network
 * commands enter later. Fault helpers stamp what they do into a shared list, while journals and
 * the packet capture supply what a test observes. Teardown ends the processes first and gives up
 * the subnet and slot locks last, since those guard addresses and capacity in use until then.
 */
#include "tests/cluster/harness/ClusterRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/YoxXml.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/support/AgentHome.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace OvoCluster {

namespace {

// The runs' slots, records, address claims and the mount targets' lock.
constexpr const char* kStateDirectory = "/run/ovo-cluster";
// Bounds both waits on other runs: for a free slot and for the lock on the mount targets.
constexpr int kLockWaitSeconds = 600;
constexpr int kDefaultSlots = 10;
// The table of a partition between hosts, apart from isolation's.
constexpr const char* kPeersTable = "ovopeers";
constexpr const char* kDatagramsTable = "ovodatagrams";

// Where each host's private directories and the shared datastores appear.
struct Binding {
   const char* source; // below the host's directory, or the run's for the datastores
   const char* target;
   // True for a source below the run's directory, which the hosts see in common; false for one
   // that each host has for itself.
   bool shared;
};
const Binding kBindings[] = {
   {"etc-ovo", "/etc/opt/quandrel/ovo", false}, {"run", "/var/run/quandrel", false},
   {"ssl", "/etc/quandrel/ssl", false},         {"log", "/var/log/quandrel", false},
   {"ds1", "/ulmo/volumes/ds1", true},          {"ds2", "/ulmo/volumes/ds2", true},
};

// Padded with zeros to digits and then cut to the last digits characters, so a larger value keeps
// its low end: Hex(0x1234567, 6) gives "234567". The buffer limits digits to 31.
std::string Hex(uint64_t value, int digits)
{
   char text[32];
   snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
   std::string out = text;
   return out.substr(out.size() - static_cast<size_t>(digits));
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. Any error, not
// just a missing name, reads as "does not exist".
bool Exists(const std::string& path)
{
   struct stat status;
   return lstat(path.c_str(), &status) == 0;
}

// The Internet checksum over big-endian 16-bit words, an odd last byte taken as the high half of a
// word. The caller leaves the checksum field zero while summing. The bytes 08 00 00 00 12 34 00 01
// add up to 0x1a35, and the result is its complement, 0xe5ca.
uint16_t Checksum(const uint8_t* data, size_t size)
{
   uint32_t sum = 0;
   for (size_t i = 0; i + 1 < size; i += 2) {
      sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
   }
   if (size % 2 != 0) {
      sum += static_cast<uint32_t>(data[size - 1] << 8);
   }
   // One fold may itself carry, hence the loop: 0x1ffff becomes 0x10000, and only the second round
   // gives 1.
   while (sum >> 16) {
      sum = (sum & 0xffff) + (sum >> 16);
   }
   return static_cast<uint16_t>(~sum);
}

// A failure is -1 in either branch, with errno ENOSYS where the system call number is unknown at
// build time. WaitAgent then falls back to short sleeps.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
   return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
   (void)pid;
   errno = ENOSYS;
   return -1;
#endif
}

// Signalling through the pidfd cannot hit a later process that was given the same number. The
// fallback by pid has no such guarantee.
int SendSignal(int pidFd, pid_t pid, int signalNumber)
{
#ifdef SYS_pidfd_send_signal
   (void)pid;
   return static_cast<int>(syscall(SYS_pidfd_send_signal, pidFd, signalNumber, nullptr, 0));
#else
   (void)pidFd;
   return kill(pid, signalNumber);
#endif
}

std::string StatePath(const std::string& name)
{
   return std::string(kStateDirectory) + "/" + name;
}

// The flock taken on this descriptor belongs to its open file description and ends when the last
// copy is closed, also when the process dies. O_CLOEXEC keeps programs the harness executes from
// inheriting a copy and prolonging the lock.
int OpenLockFile(const std::string& path)
{
   return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Empty lines are dropped, so an empty file gives an empty vector rather than one empty path.
std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream stream(text);
   std::string line;
   while (std::getline(stream, line)) {
      if (!line.empty()) {
         lines.push_back(line);
      }
   }
   return lines;
}

// A network namespace by its inode; a process that is gone or a zombie has none.
bool NetNamespace(pid_t pid, struct stat& status)
{
   return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &status) == 0;
}

// Inode numbers are unique only within a device, so both have to match.
bool SameFile(const struct stat& one, const struct stat& other)
{
   return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The processes whose main thread is in the namespace, but those given.
std::vector<pid_t> ProcessesIn(const struct stat& netNamespace, const std::vector<pid_t>& spared)
{
   std::vector<pid_t> found;
   std::error_code error;
   for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
         continue;
      }
      pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
      struct stat status;
      // A process that ends between the listing and this point fails NetNamespace and is left out,
      // which is right for a caller that wants living ones.
      if (std::find(spared.begin(), spared.end(), pid) == spared.end() && NetNamespace(pid, status) &&
          SameFile(status, netNamespace)) {
         found.push_back(pid);
      }
   }
   return found;
}

// Reaps the child within the time; false if it still runs.
bool ReapWithin(pid_t pid, int timeoutMs)
{
   const auto start = std::chrono::steady_clock::now();
   for (;;) {
      int status = 0;
      pid_t reaped = waitpid(pid, &status, WNOHANG);
      // ECHILD counts as reaped: the child was already collected elsewhere, and waiting on would
      // never succeed.
      if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
         return true;
      }
      if (MillisecondsSince(start) >= timeoutMs) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

std::string JoinLines(const std::vector<std::string>& lines)
{
   std::string text;
   for (const std::string& line : lines) {
      text += line + "\n";
   }
   return text;
}

// A time namespace's offsets for both clocks it moves, as
// /proc/<pid>/timens_offsets takes them: seconds, then nanoseconds from 0.
std::string TimeNamespaceOffsets(int64_t micros)
{
   int64_t seconds = micros / 1000000;
   int64_t rest = micros % 1000000;
   // Division truncates towards zero, but the nanosecond part must not be negative. For -1500000
   // microseconds this turns -1 and -500000 into -2 and 500000, written as "-2 500000000".
   if (rest < 0) {
      seconds -= 1;
      rest += 1000000;
   }
   const std::string value = std::to_string(seconds) + " " + std::to_string(rest * 1000) + "\n";
   return "monotonic " + value + "boottime " + value;
}

} // namespace

const std::vector<std::string>& ModuleStepOrder()
{
   static const std::vector<std::string> order = {
      "AccessChecker", "PlexoLayer",   "DebugManager", "AgentService",      "LogService",         "Profiler",
      "ProfilerWorkQueue", "ProfileManager", "EventManager", "Inventory",   "Cluster",            "Placement",
      "Execution",     "Policies",     "Monitors",     "SoapPorts",         "InventoryStart",     "ClusterStart",
      "AgentServiceStart", "LogServiceRegister", "SoapStart",
   };
   return order;
}

// Sets why only when it returns false, naming the first obstacle found. "command -v" prints
// nothing for a tool the shell cannot find, so empty output means it is missing.
bool ClusterRun::CanRun(std::string& why)
{
   if (geteuid() != 0) {
      why = "the cluster harness needs root (network and mount namespaces)";
      return false;
   }
   for (const char* tool : {"ip", "nsenter", "openssl"}) {
      if (OvoTest::RunCommand(std::string("command -v ") + tool + " 2>/dev/null").empty()) {
         why = std::string("the cluster harness needs the tool ") + tool;
         return false;
      }
   }
   return true;
}

// A failed setup does not throw: ready_ stays false and error_ holds the reason. The object is
// still complete, so its destructor removes whatever the setup had made up to the failure.
ClusterRun::ClusterRun(const std::string& scenario, const RunOptions& options)
{
   ready_ = Setup(scenario, options);
   if (!ready_) {
      std::cerr << "[cluster] setup failed: " << error_ << std::endl;
   }
}

ClusterRun::~ClusterRun()
{
   Teardown();
}

// The first error is kept, because later ones are often just its consequences. Returning false
// lets a caller write "return Fail(...)".
bool ClusterRun::Fail(const std::string& error)
{
   if (error_.empty()) {
      error_ = error;
   }
   return false;
}

bool ClusterRun::Command(const std::string& command)
{
   // The command runs in a subshell, so an "exit" inside it cannot skip the echo that reports its
   // status.
   std::string output = OvoTest::RunCommand("(" + command + ") 2>&1; echo \"exit=$?\"");
   // Searched from the end, as the command's own output may contain "exit=" too. The comparison
   // covers the newline, so only a status of exactly 0 at the mark passes.
   size_t mark = output.rfind("exit=");
   if (mark != std::string::npos && output.compare(mark, 7, "exit=0\n") == 0) {
      return true;
   }
   return Fail(command + ": " + output);
}

bool ClusterRun::Setup(const std::string& scenario, const RunOptions& options)
{
   setupTime_ = time(nullptr);
   const char* given = getenv("OVO_CLUSTER_SEED");
   // Base 0 lets the variable hold a decimal or a 0x number. Unset or empty, the seed is put
   // together from two 32-bit random draws; it is printed below so that a run can be repeated with
   // it.
   seed_ = given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 0)
                                              : (static_cast<uint64_t>(std::random_device()()) << 32) ^
                                                   std::random_device()();
   std::mt19937_64 rng(seed_);
   // The run's names also hold the process id and the run's number in it, so
   // two runs never share one (two of one process not with one seed either).
   static std::atomic<uint64_t> runsInProcess{0};
   // The draw uses up one value of rng whatever the process id is, so the host ids drawn later
   // depend on the seed alone. Six digits keep link names short: "ovc", six digits and "h0" make
   // 11 characters, and Linux allows 15 for an interface name.
   runId_ = Hex(rng() ^ (static_cast<uint64_t>(getpid()) << 4) ^ (runsInProcess++ * 0x9e3779ull), 6);
   prefix_ = "ovc" + runId_;
   bridge_ = prefix_ + "b";
   std::cout << "[cluster] scenario " << scenario << " seed " << seed_ << " run " << runId_ << std::endl;

   if (mkdir(kStateDirectory, 0700) != 0 && errno != EEXIST) {
      return Fail(std::string("mkdir ") + kStateDirectory + ": " + strerror(errno));
   }
   // The slot comes first, so a run that has to wait for one holds neither a record nor a subnet
   // meanwhile.
   if (!TakeSlot() || !OpenRecord()) {
      return false;
   }
   // Needs the run's own record open, whose path it passes over. It comes before ClaimSubnet
   // because a bridge left by a dead run would make its address range look occupied.
   RemoveStaleRuns();
   if (!ClaimSubnet()) {
      return false;
   }
   gateway_ = subnet_ + "1";

   directory_ = "/tmp/ovo-cluster-" + runId_;
   if (mkdir(directory_.c_str(), 0755) != 0) {
      std::string failed = directory_;
      // Cleared because the directory is not this run's: Teardown removes whatever directory_
      // names.
      directory_.clear();
      return Fail("mkdir " + failed + ": " + strerror(errno));
   }
   Record("directory", directory_);

   std::vector<std::string> ids;
   // Draws again on a duplicate, so the ids are distinct. They are settled before any host is
   // built, which lets risingIds sort them and make the order of indexes the order of ids.
   while (ids.size() < static_cast<size_t>(options.hosts)) {
      std::string id = "host-" + Hex(rng(), 8);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
         ids.push_back(id);
      }
   }
   if (options.risingIds) {
      std::sort(ids.begin(), ids.end());
   }
   for (int index = 0; index < options.hosts; ++index) {
      ClusterHost host;
      host.index = index;
      host.id = ids[static_cast<size_t>(index)];
      // Host 0 gets .10, host 1 gets .11 and so on; the gateway has .1, and strangers continue
      // after the last host.
      host.address = subnet_ + std::to_string(10 + index);
      host.link = prefix_ + "h" + std::to_string(index);
      host.directory = directory_ + "/h" + std::to_string(index);
      // The per-host option lists may be shorter than the number of hosts. A host beyond the end
      // gets the default, here both datastores, below no clock offset and no extra address.
      host.datastores = static_cast<size_t>(index) < options.hostDatastores.size()
                           ? options.hostDatastores[static_cast<size_t>(index)]
                           : std::vector<std::string>{"ds1", "ds2"};
      host.monotonicOffset = static_cast<size_t>(index) < options.monotonicOffsets.size()
                                ? options.monotonicOffsets[static_cast<size_t>(index)]
                                : 0;
      host.firstAddress = static_cast<size_t>(index) < options.firstListedAddresses.size()
                             ? options.firstListedAddresses[static_cast<size_t>(index)]
                             : RunOptions::FirstAddress::None;
      // The extra address goes in front and the working one always last, so with such an option a
      // peer reading the list in order meets the extra address first.
      if (host.firstAddress != RunOptions::FirstAddress::None) {
         host.listedAddresses.push_back(SecondRange() + std::to_string(10 + index));
      }
      host.listedAddresses.push_back(host.address);
      hosts_.push_back(host);
   }
   // Variables of the calling shell that begin with OVO_ are left out, so that settings meant for
   // the harness, such as its seed, do not reach the agents. The ones an agent should have are
   // added explicitly below.
   for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "OVO_", 4) != 0) {
         agentEnvironment_.push_back(*variable);
      }
   }
   agentEnvironment_.push_back("OVO_INSTALL_ROOT=" + directory_ + "/install/");
   if (options.election) {
      agentEnvironment_.push_back("OVO_STANDIN_ELECTION=1");
   }
   if (options.cluster) {
      agentEnvironment_.push_back("OVO_STANDIN_CLUSTER=1");
   }
   if (options.failover) {
      agentEnvironment_.push_back("OVO_STANDIN_FAILOVER=1");
   }
   shippedAgent_ = options.shippedAgent;
   agentProgram_ = options.agentProgram.empty() ? OVO_AGENT_PROGRAM : options.agentProgram;
   // The shipped agent implies the real host layer, even if the option for it is off.
   realHostLayer_ = options.realHostLayer || shippedAgent_;
   if (realHostLayer_) {
      agentEnvironment_.push_back("OVO_STANDIN_REAL_HOST_LAYER=1");
   }
   for (const auto& entry : options.environment) {
      agentEnvironment_.push_back(entry.first + "=" + entry.second);
   }

   configXml_ = options.configXml;
   separateClusters_ = options.separateClusters;
   for (const std::string& name : options.heartbeatDatastores) {
      heartbeatDatastores_.push_back("/ulmo/volumes/" + name);
   }
   if (!MakeFiles() || !MakeMountPoints()) {
      return false;
   }
   // Recorded before it is made. If the harness dies in between, the later removal of a bridge
   // that does not exist simply fails and is ignored.
   Record("bridge", bridge_);
   if (!Command("ip link add " + bridge_ + " type bridge && ip addr add " + gateway_ + "/24 dev " + bridge_ +
                " && ip link set " + bridge_ + " up")) {
      return false;
   }
   for (ClusterHost& host : hosts_) {
      if (!StartHolder(host) || !ConfigureNetwork(host)) {
         return false;
      }
   }
   // Every host agent up before any agent starts, so that the agents start
   // as close together as without them.
   ready_ = true;
   // ready_ is already true here because StartHostAgent refuses to work without it; a failure
   // takes it back, so the run never counts as usable with a host agent missing.
   for (int index = 0; realHostLayer_ && index < HostCount(); ++index) {
      if (!StartHostAgent(index)) {
         ready_ = false;
         return false;
      }
   }
   return true;
}

// A slot is a lock on one of a fixed number of files, which bounds how many runs share the
// machine. The kernel drops the lock when its holder dies, so a crashed run does not use up a
// slot.
bool ClusterRun::TakeSlot()
{
   int slots = kDefaultSlots;
   const char* given = getenv("OVO_CLUSTER_SLOTS");
   if (given != nullptr && *given != '\0') {
      char* end = nullptr;
      long value = std::strtol(given, &end, 10);
      // The end pointer must reach the end of the text, so "8x" is refused rather than read as 8.
      if (*end != '\0' || value < 1 || value > 1000) {
         return Fail("OVO_CLUSTER_SLOTS is not a number of runs from 1 to 1000: \"" + std::string(given) + "\"");
      }
      slots = static_cast<int>(value);
   }
   const auto start = std::chrono::steady_clock::now();
   for (;;) {
      for (int slot = 0; slot < slots; ++slot) {
         const std::string path = StatePath("slot-" + std::to_string(slot) + ".lock");
         int fd = OpenLockFile(path);
         if (fd < 0) {
            return Fail(path + ": " + strerror(errno));
         }
         // Non-blocking, so one round tries each slot before it sleeps; a blocking lock would tie
         // the run to one slot while another becomes free.
         if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The open descriptor is the claim. Teardown closes it as one of its last steps.
            slotFd_ = fd;
            // A scenario's time then tells its own length apart from the wait.
            if (MillisecondsSince(start) >= 1000) {
               std::cout << "[cluster] waited " << MillisecondsSince(start) / 1000.0 << " s for one of " << slots
                         << " slots" << std::endl;
            }
            return true;
         }
         close(fd);
      }
      if (MillisecondsSince(start) > kLockWaitSeconds * 1000) {
         return Fail("all " + std::to_string(slots) + " cluster slots stayed taken for " +
                     std::to_string(kLockWaitSeconds) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
}

bool ClusterRun::OpenRecord()
{
   // Made unnamed and locked, then named: no other run ever sees it unlocked
   // while this one lives.
   const std::string path = StatePath("run-" + runId_ + ".made");
   // O_TMPFILE makes a file without a name, and linkat through /proc/self/fd names it once the
   // lock is held. linkat does not replace an existing name, so a run id already in use ends in an
   // error instead of two runs sharing a record.
   int fd = open(kStateDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
   if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
       linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
              AT_SYMLINK_FOLLOW) != 0) {
      // Taken before close, which may overwrite errno.
      std::string error = strerror(errno);
      if (fd >= 0) {
         close(fd);
      }
      return Fail("run record " + path + ": " + error);
   }
   recordFd_ = fd;
   recordPath_ = path;
   return true;
}

bool ClusterRun::ClaimSubnet()
{
   // A /24 of 198.18.1–199 (the ping tests take 200–249) in an order drawn
   // apart from the ids, which the seed alone gives: claimed against the other
   // runs by its lock, and passed over while a link of this machine uses it.
   std::vector<int> order(199);
   std::iota(order.begin(), order.end(), 1);
   // A generator of its own: drawing the subnet order from the main one would shift the values
   // that follow there.
   std::mt19937_64 subnetRng(seed_ + 1);
   std::shuffle(order.begin(), order.end(), subnetRng);
   // Read once before the loop. Other runs are kept out by the locks; this text covers addresses
   // and routes the machine has for other reasons.
   const std::string addresses =
      OvoTest::RunCommand("ip -o -4 addr show 2>/dev/null; ip -4 route show 2>/dev/null");
   for (int network : order) {
      const std::string candidate = "198.18." + std::to_string(network) + ".";
      const std::string path = StatePath("net-" + std::to_string(network) + ".lock");
      int fd = OpenLockFile(path);
      if (fd < 0) {
         return Fail(path + ": " + strerror(errno));
      }
      // A candidate can be locked and then turn out to be in use. It falls through to close, which
      // gives the lock back to other runs.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && addresses.find(candidate) == std::string::npos) {
         subnetFd_ = fd;
         subnet_ = candidate;
         return true;
      }
      close(fd);
   }
   return Fail("no free address range");
}

// Appends one line "kind name", which RemoveStaleRuns reads back word by word, so neither part may
// contain white space. A failed write is only reported and the run goes on; what it cost is the
// later clean-up of that one thing.
void ClusterRun::Record(const std::string& kind, const std::string& name)
{
   std::string line = kind + " " + name + "\n";
   if (recordFd_ < 0 || lseek(recordFd_, 0, SEEK_END) < 0 ||
       write(recordFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::cerr << "[cluster] cannot record " << line;
   }
}

void ClusterRun::RemoveStaleRuns()
{
   // A live run holds its record until its teardown removes it: a record
   // nobody holds is what a run that died left behind.
   std::vector<std::string> records;
   std::error_code error;
   for (const auto& entry : std::filesystem::directory_iterator(kStateDirectory, error)) {
      const std::string name = entry.path().filename().string();
      // "run-" and ".made" have nine characters together, so more than nine means there is an id
      // between them.
      if (name.size() > 9 && name.compare(0, 4, "run-") == 0 && name.compare(name.size() - 5, 5, ".made") == 0 &&
          entry.path().string() != recordPath_) {
         records.push_back(entry.path().string());
      }
   }
   for (const std::string& record : records) {
      // Getting the lock shows that the owner is gone, and holding it through the removal keeps a
      // second harness from working on the same record at the same time.
      int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat opened;
      struct stat named;
      // A record unlinked since it was opened is done with.
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 ||
          stat(record.c_str(), &named) != 0 || !SameFile(opened, named)) {
         if (fd >= 0) {
            close(fd);
         }
         continue;
      }
      std::vector<std::pair<std::string, std::string>> made;
      std::istringstream lines(OvoTest::TempDir::Read(record));
      std::string kind;
      std::string name;
      while (lines >> kind >> name) {
         made.emplace_back(kind, name);
      }
      // Backwards, so that things go in the opposite order of their making: the bridge before the
      // directory.
      for (auto entry = made.rbegin(); entry != made.rend(); ++entry) {
         std::cout << "[cluster] removing what an ended run left: " << entry->first << " " << entry->second
                   << std::endl;
         // The names come from a file and go into a shell command or a recursive removal, so only
         // the shapes this class makes are acted on. A bridge must be "ovc" with lower-case
         // letters and digits; a directory must lie directly in /tmp under the run prefix, with no
         // slash after its 17 characters. Anything else is printed but left alone.
         if (entry->first == "bridge" && entry->second.compare(0, 3, "ovc") == 0 &&
             entry->second.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos) {
            OvoTest::RunCommand("ip link del " + entry->second + " 2>/dev/null");
         } else if (entry->first == "directory" && entry->second.compare(0, 17, "/tmp/ovo-cluster-") == 0 &&
                    entry->second.find('/', 17) == std::string::npos) {
            std::filesystem::remove_all(entry->second, error);
         }
      }
      // Unlinked while still locked. A harness that opened the record earlier and gets the lock
      // after the close finds the name gone and skips it.
      unlink(record.c_str());
      close(fd);
   }
}

// Runs and API clients of one process both call this, in either order; the types are started once.
void StartHarnessTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   });
}

// Lays out what the holders will bind: the shared directories, the run's CA, and for each host its
// certificate, wall clock offset, configuration and host list. The host lists come last because
// each may name every host, and a host's thumbprint is known only after its certificate has been
// issued.
bool ClusterRun::MakeFiles()
{
   StartHarnessTypes();
   std::error_code error;
   for (const char* name : {"install", "ds1", "ds2", "ca"}) {
      std::filesystem::create_directories(directory_ + "/" + name, error);
   }
   OvoTest::TempDir::WriteFile(directory_ + "/install/yoxResultFilter.xml", OvoTest::ResultFilterTable());
   const std::string ca = directory_ + "/ca/";
   // The CA is the first to take a key, so it gets the first of the pool and the hosts the ones
   // after it.
   if (!TakeKey(ca + "ca.key") ||
       !Command("openssl req -x509 -new -key " + ca + "ca.key -sha256 -days 2 -subj /CN=ovo-cluster-ca-" + runId_ +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out " + ca +
                "ca.pem")) {
      return false;
   }
   int serial = 0;
   for (ClusterHost& host : hosts_) {
      for (const char* name : {"etc-ovo", "run", "ssl", "log/ovo", "journal", "control"}) {
         std::filesystem::create_directories(host.directory + "/" + name, error);
      }
      // Serials count from 1 here. GiveCertificate starts at 1000 and AddStranger at 2000, which
      // keeps the numbers of the one CA apart.
      if (!IssueCertificate(host, ++serial) || !Command("cp " + ca + "ca.pem " + host.directory + "/ssl/castore.pem")) {
         return false;
      }
      const std::string ssl = host.directory + "/ssl/";
      std::string printed = OvoTest::RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + ssl + "rui.crt");
      // The tool prints a label, an equals sign and the digest, as in "SHA1
      // Fingerprint=AB:CD:...", and only the part after the sign is kept. The line end has to go
      // too, as the thumbprint is written into the host lists.
      size_t equals = printed.find('=');
      host.thumbprint = equals == std::string::npos ? "" : printed.substr(equals + 1);
      while (!host.thumbprint.empty() && (host.thumbprint.back() == '\n' || host.thumbprint.back() == '\r')) {
         host.thumbprint.pop_back();
      }
      if (host.thumbprint.empty()) {
         return Fail("no thumbprint for " + host.id);
      }
      if (!MakeWallOffset(host)) {
         return false;
      }
      // The log directory named here is the path inside the host's mount namespace; the holder
      // binds the host's own "log" directory underneath it, so hosts with equal configuration do
      // not write to one file.
      OvoTest::TempDir::WriteFile(host.directory + "/etc-ovo/ovo.cfg",
                                  "<ConfigRoot><log><directory>/var/log/quandrel/ovo</directory><name>ovo</name>"
                                  "<outputToConsole>false</outputToConsole></log>" + configXml_ + "</ConfigRoot>");
   }
   std::vector<Lattix::Ref<Ivex::HostInfo>> infos;
   for (const ClusterHost& host : hosts_) {
      infos.push_back(OvoTest::MakeHostInfo(host.id, host.thumbprint, host.listedAddresses));
      for (const std::string& path : heartbeatDatastores_) {
         infos.back()->GetHeartbeatDatastore()->Append(path);
      }
   }
   Lattix::Ref<Ivex::HostList> list = OvoTest::MakeHostList("fd-" + runId_, 1, infos);
   // Normally the hosts get the same list. With separate clusters each gets one that holds itself
   // alone, so no host learns of another from its file.
   for (size_t index = 0; index < hosts_.size(); ++index) {
      const ClusterHost& host = hosts_[index];
      Lattix::Ref<Ivex::HostList> own =
         separateClusters_ ? OvoTest::MakeHostList("fd-" + runId_, 1, {infos[index]}) : list;
      OvoTest::TempDir::WriteFile(host.directory + "/etc-ovo/hostlist", OvoTest::HostListFileText(host.id, own.Get()));
   }
   return true;
}

bool ClusterRun::TakeKey(const std::string& path)
{
   // The pool's keys in the order the run takes them: no two holders of one
   // run share a key, while every run of the build tree reuses them.
   const int number = keysTaken_++;
   const std::string store = OVO_TEST_KEY_STORE;
   const std::string pooled = store + "/cluster-" + std::to_string(number) + ".key";
   std::error_code error;
   // file_size reports a missing file through error, so absent and empty are treated alike. An
   // empty key can be the trace of an interrupted earlier attempt.
   if (std::filesystem::file_size(pooled, error) == 0 || error) {
      // The whole pool at once, its keys made side by side.
      const int wanted = std::max(number + 1, OVO_CLUSTER_KEY_POOL);
      if (!Command(std::string(OVO_MAKE_TEST_KEYS) + " --cluster " + std::to_string(wanted) + " " + store)) {
         return false;
      }
   }
   // A copy: the run's files stay its own while a later CTest run makes the pool anew.
   if (!std::filesystem::copy_file(pooled, path, std::filesystem::copy_options::overwrite_existing, error)) {
      return Fail("cannot copy the key " + pooled + " to " + path + ": " + error.message());
   }
   std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                error);
   return true;
}

// The id goes in as a DNS name and the address as an IP name, so a peer can verify the host under
// either. Each call takes a further key from the pool, so issuing again for the same host changes
// its key as well. The chain stops at the first command that fails, and that one is what error_
// reports.
bool ClusterRun::IssueCertificate(const ClusterHost& host, int serial)
{
   // A key of its own and a certificate of the run's CA for the host's names.
   const std::string ssl = host.directory + "/ssl/";
   const std::string ca = directory_ + "/ca/";
   OvoTest::TempDir::WriteFile(ssl + "host.ext", "subjectAltName=DNS:" + host.id + ",IP:" + host.address +
                                                    "\nextendedKeyUsage=serverAuth,clientAuth\n");
   return TakeKey(ssl + "rui.key") &&
          Command("openssl req -new -key " + ssl + "rui.key -sha256 -subj /CN=" + host.id + " -out " + ssl +
                  "host.csr") &&
          Command("openssl x509 -req -sha256 -days 2 -in " + ssl + "host.csr -CA " + ca + "ca.pem -CAkey " + ca +
                  "ca.key -set_serial " + std::to_string(serial) + " -extfile " + ssl + "host.ext -out " + ssl +
                  "rui.crt") &&
          Command("rm -f " + ssl + "host.csr " + ssl + "host.ext");
}

bool ClusterRun::MakeMountPoints()
{
   // The targets of the bindings must exist here, for every run at once: they
   // are made under the exclusive lock and listed for the last run to remove,
   // and held shared while the run lives.
   std::vector<std::string> paths;
   for (const Binding& binding : kBindings) {
      std::string path;
      std::stringstream parts(binding.target + 1);
      std::string part;
      // Lists each leading part of a target, parents first: "/ulmo/volumes/ds1" gives "/ulmo",
      // "/ulmo/volumes" and then the whole path. mkdir below can therefore take them in order, and
      // shared parents appear once.
      while (std::getline(parts, part, '/')) {
         path += "/" + part;
         if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
         }
      }
   }
   const std::string lockPath = StatePath("mounts.lock");
   const std::string madePath = StatePath("mounts.made");
   mountsFd_ = OpenLockFile(lockPath);
   if (mountsFd_ < 0) {
      return Fail(lockPath + ": " + strerror(errno));
   }
   const auto start = std::chrono::steady_clock::now();
   for (;;) {
      // Only a run making or removing the targets holds it exclusively, briefly.
      while (flock(mountsFd_, LOCK_SH | LOCK_NB) != 0) {
         if (errno != EWOULDBLOCK || MillisecondsSince(start) > kLockWaitSeconds * 1000) {
            return Fail(lockPath + " stayed held exclusively: " + strerror(errno));
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Looked at while the lock is held shared. From then on no other run can get the exclusive
      // lock needed for removal, so the targets stay as long as this descriptor is open.
      if (std::all_of(paths.begin(), paths.end(), Exists)) {
         break;
      }
      // Taking it exclusively drops the shared hold first; a run that holds it
      // shared meanwhile leaves this one to try again.
      if (flock(mountsFd_, LOCK_EX | LOCK_NB) == 0) {
         int made = open(madePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
         if (made < 0) {
            return Fail(madePath + ": " + strerror(errno));
         }
         // Checked again under the exclusive lock, as another run may have made some of them
         // since. A directory that already existed is not written to the list, which is how system
         // directories such as /etc escape the later removal.
         for (const std::string& path : paths) {
            if (Exists(path)) {
               continue;
            }
            const std::string line = path + "\n";
            if (mkdir(path.c_str(), 0755) != 0 ||
                write(made, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
               std::string error = strerror(errno);
               close(made);
               return Fail("mkdir " + path + ": " + error);
            }
         }
         close(made);
         // Back to the top, where flock on the same descriptor turns the exclusive hold into the
         // shared one and the targets are checked once more.
         continue;
      }
      if (MillisecondsSince(start) > kLockWaitSeconds * 1000) {
         return Fail("the mount targets stayed missing while other runs held " + lockPath);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   // Kept for GetFootprint, so that Leftovers can later tell whether these directories went away.
   madeMountTargets_ = Lines(OvoTest::TempDir::Read(madePath));
   return true;
}

void ClusterRun::ReleaseMountPoints()
{
   if (mountsFd_ < 0) {
      return;
   }
   // The last run removes them: another run's holders have their bindings
   // there. The run's own hold goes with its descriptor, unless a process
   // forked from the harness still shares it; the removal asks through a
   // description of its own, so such a process keeps the targets rather than
   // an exclusive hold on them.
   close(mountsFd_);
   mountsFd_ = open(StatePath("mounts.lock").c_str(), O_RDONLY | O_CLOEXEC);
   // Succeeds only if no other run holds the targets. Otherwise they and their list are left for
   // whichever run ends last.
   if (mountsFd_ >= 0 && flock(mountsFd_, LOCK_EX | LOCK_NB) == 0) {
      const std::string madePath = StatePath("mounts.made");
      std::vector<std::string> made = Lines(OvoTest::TempDir::Read(madePath));
      std::vector<std::string> kept;
      // Children come after their parents in the list, and rmdir wants an empty directory, so it
      // is walked backwards.
      for (auto path = made.rbegin(); path != made.rend(); ++path) {
         if (rmdir(path->c_str()) != 0 && errno != ENOENT) {
            std::cerr << "[cluster] cannot remove " << *path << ": " << strerror(errno) << std::endl;
            // Inserted in front, which undoes the reversal: what stays is written back parents
            // first, in the order the next removal expects.
            kept.insert(kept.begin(), *path);
         }
      }
      if (kept.empty()) {
         unlink(madePath.c_str());
      } else {
         OvoTest::TempDir::WriteFile(madePath, JoinLines(kept));
      }
   }
   if (mountsFd_ >= 0) {
      close(mountsFd_);
   }
   mountsFd_ = -1;
}

namespace {

// In a forked child: every descriptor above the standard ones but keep closed.
void CloseDescriptorsBut(int keep)
{
   const unsigned kept = static_cast<unsigned>(keep);
   if ((kept <= 3 || syscall(SYS_close_range, 3u, kept - 1, 0u) == 0) &&
       syscall(SYS_close_range, kept + 1, ~0u, 0u) == 0) {
      return;
   }
   const long open = sysconf(_SC_OPEN_MAX);
   for (int fd = 3; fd < (open > 0 ? open : 1024); ++fd) {
      if (fd != keep) {
         close(fd);
      }
   }
}

} // namespace

// Forks the process that stands for the host's namespaces. The child unshares, binds the host's
// directories over the real paths, reports one byte through a pipe and then sleeps until it is
// killed. Agents and nsenter commands join through its entries in /proc, so the simulated host
// lasts as long as this process, not as long as its agent.
bool ClusterRun::StartHolder(ClusterHost& host)
{
   // Everything the child needs is made before the fork: it only makes system calls.
   std::vector<std::string> sources;
   std::vector<std::string> targets;
   // A host that sees only some datastores gets a "/ulmo/volumes" of its own
   // holding just their mount points.
   const bool allDatastores = std::count(host.datastores.begin(), host.datastores.end(), "ds1") == 1 &&
                              std::count(host.datastores.begin(), host.datastores.end(), "ds2") == 1 &&
                              host.datastores.size() == 2;
   const std::string volumes = "/ulmo/volumes";
   for (const Binding& binding : kBindings) {
      // A shared datastore the host does not list is left out. Private directories are bound for
      // each host.
      if (binding.shared && std::count(host.datastores.begin(), host.datastores.end(), binding.source) == 0) {
         continue;
      }
      sources.push_back((binding.shared ? directory_ : host.directory) + "/" + binding.source);
      targets.push_back(binding.target);
   }
   // The host's own "/etc/hosts": this machine's, with the IPv6 loopback name
   // a host has, so that resolving "localhost" never waits on a resolver the
   // namespace cannot reach.
   const std::string hostsFile = host.directory + "/hosts";
   {
      std::ifstream in("/etc/hosts");
      std::stringstream text;
      text << in.rdbuf();
      std::string hosts = text.str();
      // Without a final line break the entry added below would be glued to the last line.
      if (!hosts.empty() && hosts.back() != '\n') {
         hosts += '\n';
      }
      std::istringstream lines(hosts);
      bool hasLoopback6 = false;
      for (std::string line; std::getline(lines, line);) {
         std::istringstream words(line);
         std::string address;
         words >> address;
         // Only a line for ::1 is searched, and the name must be a whole word: "ip6-localhost"
         // alone does not count as "localhost".
         for (std::string name; address == "::1" && words >> name;) {
            hasLoopback6 = hasLoopback6 || name == "localhost";
         }
      }
      if (!hasLoopback6) {
         hosts += "::1 localhost ip6-localhost ip6-loopback\n";
      }
      std::ofstream(hostsFile) << hosts;
   }
   sources.push_back(hostsFile);
   targets.push_back("/etc/hosts");
   // Pointers into the strings above, taken after the last push_back; a later change to either
   // vector could leave them dangling.
   std::vector<const char*> sourceText;
   std::vector<const char*> targetText;
   for (size_t i = 0; i < sources.size(); ++i) {
      sourceText.push_back(sources[i].c_str());
      targetText.push_back(targets[i].c_str());
   }
   // A host with a monotonic offset gets a time namespace for the holder's
   // children, its offsets written before any process is in it.
   const bool ownTime = host.monotonicOffset != 0;
   const std::string offsets = TimeNamespaceOffsets(host.monotonicOffset);
   int ready[2];
   if (pipe2(ready, O_CLOEXEC) != 0) {
      return Fail(std::string("pipe: ") + strerror(errno));
   }
   pid_t parent = getpid();
   pid_t pid = fork();
   if (pid < 0) {
      close(ready[0]);
      close(ready[1]);
      return Fail(std::string("fork: ") + strerror(errno));
   }
   if (pid == 0) {
      // The read end belongs to the parent; the child only reports.
      close(ready[0]);
      // Only the ready pipe stays: a descriptor another thread of the harness
      // had open at the fork (a command's output pipe, another run's socket)
      // would stay open as long as the holder.
      CloseDescriptorsBut(ready[1]);
      // Linux sends this signal when the thread that forked ends, not just the process. The thread
      // that sets up a run must therefore live as long as the run, or its holders die early.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Tells the parent where it stopped: 1 for unshare or a parent already gone, 2 for making
      // the mounts private, 3 for the tmpfs, 4 for a mount point in it, 5 for the clock offsets,
      // and 10 plus the index for a binding that failed. 0 means ready.
      char stage = 1;
      // The parent is compared because it may have died before prctl took effect, and then no
      // signal would ever come.
      if (getppid() == parent && unshare(CLONE_NEWNET | CLONE_NEWNS | (ownTime ? CLONE_NEWTIME : 0)) == 0 &&
          (stage = 2, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)) {
         // The whole tree has been made private by now. With shared propagation the bindings below
         // would show up in the machine's own mount tree.
         stage = 0;
         // Unsharing the time namespace moves only later children, not the holder itself. That is
         // why agents join through time_for_children rather than through the holder's current time
         // namespace.
         if (ownTime) {
            int offsetsFd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
            if (offsetsFd < 0 || write(offsetsFd, offsets.data(), offsets.size()) !=
                                    static_cast<ssize_t>(offsets.size())) {
               stage = 5;
            }
            if (offsetsFd >= 0) {
               close(offsetsFd);
            }
         }
         // The tmpfs covers the directory with an empty one, so the mount points must be made
         // anew, and only those of the host's datastores exist. This has to come before the
         // bindings, which it would otherwise hide.
         if (!allDatastores) {
            if (mount("tmpfs", volumes.c_str(), "tmpfs", 0, "mode=0755") != 0) {
               stage = 3;
            }
            for (size_t i = 0; i < targetText.size() && stage == 0; ++i) {
               const bool datastore = std::strncmp(targetText[i], volumes.c_str(), volumes.size()) == 0;
               if (datastore && mkdir(targetText[i], 0755) != 0) {
                  stage = 4;
               }
            }
         }
         for (size_t i = 0; i < sourceText.size() && stage == 0; ++i) {
            if (mount(sourceText[i], targetText[i], nullptr, MS_BIND, nullptr) != 0) {
               stage = static_cast<char>(10 + i);
            }
         }
      }
      ssize_t written = write(ready[1], &stage, 1);
      (void)written;
      // Leaves with _exit, so that buffers and exit handlers copied from the harness are not run a
      // second time.
      if (stage != 0) {
         _exit(1);
      }
      for (;;) {
         pause();
      }
   }
   // With the parent's copy closed, a child that dies without reporting shows as end of file at
   // once, instead of costing the full ten seconds.
   close(ready[1]);
   // Stored before the outcome is known, so Teardown finds and kills the holder even if it fails
   // below.
   host.holder = pid;
   Started(pid);
   pollfd entry{ready[0], POLLIN, 0};
   char stage = -1;
   // Fails on silence, on end of file and on a stage other than 0. In the first two cases the
   // message names stage -1.
   if (poll(&entry, 1, 10000) == 1 && read(ready[0], &stage, 1) == 1 && stage == 0) {
      close(ready[0]);
      return true;
   }
   close(ready[0]);
   return Fail("holder of " + host.id + " failed at stage " + std::to_string(stage));
}

// A veth pair joins the host to the run: the inner end is created as eth0 directly in the holder's
// namespace, the outer end stays here as a port of the bridge. The outer one is what the link
// faults switch and what the capture listens on.
bool ClusterRun::ConfigureNetwork(ClusterHost& host)
{
   std::string inside = "nsenter -t " + std::to_string(host.holder) + " -n ";
   if (!Command("ip link add " + host.link + " type veth peer name eth0 netns " + std::to_string(host.holder)) ||
       !Command("ip link set " + host.link + " master " + bridge_ + " && ip link set " + host.link + " up") ||
       !Command(inside + "ip link set lo up && " + inside + "ip addr add " + host.address + "/24 dev eth0 && " +
                inside + "ip link set eth0 up && " + inside + "ip route add default via " + gateway_)) {
      return false;
   }
   const bool listsAnother = std::any_of(hosts_.begin(), hosts_.end(), [](const ClusterHost& listed) {
      return listed.firstAddress != RunOptions::FirstAddress::None;
   });
   // If any host lists an address in the second range, each host gets this route. A connection to
   // such an address then fails at once instead of leaving through the default gateway and running
   // into a timeout.
   if (listsAnother && !Command(inside + "ip route add unreachable " + SecondRange() + "0/24")) {
      return false;
   }
   if (host.firstAddress != RunOptions::FirstAddress::OnDownInterface) {
      return true;
   }
   // Its address configured, the interface (a link of the namespace's own) never brought up.
   return Command(inside + "ip link add eth1 type veth peer name eth1peer && " + inside + "ip addr add " +
                  host.listedAddresses.front() + "/24 dev eth1");
}

std::string ClusterRun::SecondRange() const
{
   // 198.18.<n>. becomes 198.19.<n>.: the run's lock on its range holds the pair.
   return "198.19." + subnet_.substr(std::string("198.18.").size());
}

// Starts the agent inside the holder's namespaces with its output in agent.out. It returns false,
// without setting an error, if the run is not ready or an agent is still noted as running. An
// agent that ended by itself stays noted until WaitAgent or AgentRunning has collected it, so one
// of them must come before a new start; RestartAgent does its own collecting.
bool ClusterRun::StartAgent(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (!ready_ || host.holder <= 0 || (host.agent > 0 && !host.agentEnded)) {
      return false;
   }
   // A host agent may be gone, for instance after PowerLoss, and is brought back before the agent
   // starts.
   if (realHostLayer_ && !HostAgentRunning(index) && !StartHostAgent(index)) {
      return false;
   }
   std::vector<std::string> environment = agentEnvironment_;
   environment.push_back("OVO_STANDIN_JOURNAL=" + host.directory + "/journal");
   environment.push_back("OVO_STANDIN_CONTROL=" + host.directory + "/control");
   environment.push_back("OVO_UTC_OFFSET_FILE=" + WallOffsetPath(host));
   // Built only after the last entry was added, since growing the vector can move the strings. It
   // also has to happen before the fork: memory allocation in the child of a threaded process can
   // deadlock.
   std::vector<char*> envp;
   for (std::string& entry : environment) {
      envp.push_back(entry.data());
   }
   envp.push_back(nullptr);
   std::string program = shippedAgent_ ? agentProgram_ : OVO_HARNESS_PROGRAM;
   char* argv[] = {program.data(), nullptr};
   std::string holder = "/proc/" + std::to_string(host.holder) + "/ns/";
   int netFd = open((holder + "net").c_str(), O_RDONLY | O_CLOEXEC);
   int mountFd = open((holder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
   int outFd = open((host.directory + "/agent.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
   // Here -2 means that no time namespace is wanted and -1 that opening it failed, so the
   // condition for the fork can tell the two apart.
   int timeFd = host.monotonicOffset != 0 ? open((holder + "time_for_children").c_str(), O_RDONLY | O_CLOEXEC) : -2;
   pid_t parent = getpid();
   pid_t pid = netFd >= 0 && mountFd >= 0 && outFd >= 0 && nullFd >= 0 && timeFd != -1 ? fork() : -1;
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A blocked signal stays blocked and an ignored one stays ignored across execve. Resetting
      // both keeps the agent's reaction to signals independent of what the harness has set.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signalNumber : {SIGPIPE, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGHUP}) {
         signal(signalNumber, SIG_DFL);
      }
      // The namespaces are entered through descriptors opened earlier, because after the change of
      // mount namespace paths resolve in the host's view. Entering a time namespace requires a
      // single-threaded process, which a freshly forked child is. dup2 clears close-on-exec on the
      // standard descriptors; the others close at execve.
      if (getppid() != parent || setns(netFd, CLONE_NEWNET) != 0 || setns(mountFd, CLONE_NEWNS) != 0 ||
          (timeFd >= 0 && setns(timeFd, CLONE_NEWTIME) != 0) || chdir("/") != 0 || dup2(nullFd, 0) < 0 ||
          dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0) {
         // 126 stands for a failure to prepare and 127 for a failed execve, as a shell would
         // report them, so the exit status tells which it was.
         _exit(126);
      }
      execve(argv[0], argv, envp.data());
      _exit(127);
   }
   for (int fd : {netFd, mountFd, outFd, nullFd, timeFd}) {
      if (fd >= 0) {
         close(fd);
      }
   }
   if (pid < 0) {
      return Fail("cannot start the agent of " + host.id);
   }
   host.agent = pid;
   host.agentEnded = false;
   host.agentStatus = 0;
   Started(pid);
   return true;
}

bool ClusterRun::SignalAgent(int index, int signalNumber)
{
   ClusterHost& host = hosts_.at(index);
   if (host.agent <= 0 || host.agentEnded || kill(host.agent, signalNumber) != 0) {
      return false;
   }
   // Other signals are not waited for. After SIGSTOP the method returns true only once every
   // thread has stopped, so a test can rely on silence from then on.
   if (signalNumber != SIGSTOP) {
      return true;
   }
   // The signal is only queued when kill returns: a busy machine can let the agent's threads run
   // (and answer their peers) a while longer.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (!Oracle::AllThreadsStopped(host.agent)) {
      if (std::chrono::steady_clock::now() > deadline) {
         return Fail("the agent of " + host.id + " did not stop");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// Collects the agent if it ends within the time and hands out the raw wait status, to be read with
// WIFEXITED and the like. Once collected, the status is remembered, so further calls return it at
// once. While the agent runs the result is false and status is 0.
bool ClusterRun::WaitAgent(int index, int timeoutMs, int& status)
{
   ClusterHost& host = hosts_.at(index);
   if (host.agent <= 0) {
      return false;
   }
   if (!host.agentEnded) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      int pidFd = OpenPidFd(host.agent);
      for (;;) {
         int waited = 0;
         // Asked before the time is looked at, so a timeout of 0 still makes one check.
         // AgentRunning relies on that.
         pid_t reaped = waitpid(host.agent, &waited, WNOHANG);
         if (reaped == host.agent) {
            host.agentEnded = true;
            host.agentStatus = waited;
            break;
         }
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
         if (reaped < 0 || left.count() <= 0) {
            break;
         }
         if (pidFd >= 0) {
            // A pidfd becomes readable when its process ends, so the wait stops right then rather
            // than at the next poll interval.
            pollfd entry{pidFd, POLLIN, 0};
            poll(&entry, 1, static_cast<int>(left.count()));
         } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(10, left.count())));
         }
      }
      if (pidFd >= 0) {
         close(pidFd);
      }
   }
   status = host.agentStatus;
   return host.agentEnded;
}

// Not a pure query: an agent found dead is reaped and marked ended, after which StartAgent will
// accept the host again.
bool ClusterRun::AgentRunning(int index)
{
   int status = 0;
   return hosts_.at(index).agent > 0 && !WaitAgent(index, 0, status);
}

void ClusterRun::KillAgent(int index)
{
   const ClusterHost& host = hosts_.at(index);
   if (host.agent <= 0 || host.agentEnded) {
      return;
   }
   // Stamped before the signal goes out, so nothing that follows from the kill can carry an
   // earlier time than the fault.
   AddFault(FaultKind::AgentKilled, MonotonicMicros(), {index});
   StopAgent(index);
}

void ClusterRun::Started(pid_t pid)
{
   // Read while the child cannot have been reaped yet: it is this process's.
   everyProcess_.push_back(pid);
   // The start time is kept beside the pid because pids are reused; Leftovers compares both before
   // it calls a process left over.
   everyProcessStart_.push_back(ProcessStartTicks(pid));
}

// Kills without recording a fault, which suits Teardown; KillAgent is the variant that records
// one. The wait has no limit, as SIGKILL also ends a stopped process.
void ClusterRun::StopAgent(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (host.agent <= 0 || host.agentEnded) {
      return;
   }
   kill(host.agent, SIGKILL);
   int status = 0;
   if (waitpid(host.agent, &status, 0) == host.agent) {
      host.agentEnded = true;
      host.agentStatus = status;
   }
}

bool ClusterRun::RestartAgent(int index)
{
   KillAgent(index);
   return StartAgent(index);
}

// Starts the host agent in the host's namespaces and returns only when it has announced that it is
// ready. It refuses if one is already running. On a failure to become ready the process is killed
// again and the error carries its log.
bool ClusterRun::StartHostAgent(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (!ready_ || host.holder <= 0 || HostAgentRunning(index)) {
      return false;
   }
   if (std::string(OVO_KELPD_STANDIN_PROGRAM).empty()) {
      return Fail("this build has no stand-in host agent");
   }
   const std::string kelpd = HostAgentDirectory(index);
   std::error_code error;
   for (const char* name : {"/state", "/journal"}) {
      std::filesystem::create_directories(kelpd + name, error);
   }
   // The host's own certificate: the agent checks the host agent's against its thumbprint.
   std::vector<std::string> arguments = {OVO_KELPD_STANDIN_PROGRAM,
                                         "--cert-dir", host.directory + "/ssl",
                                         "--journal-dir", kelpd + "/journal",
                                         "--state-dir", kelpd + "/state",
                                         "--volumes", "/ulmo/volumes",
                                         "--host", host.id,
                                         "--port", "443",
                                         "--listen", "0.0.0.0",
                                         "--user", std::string(kHostAdminUser) + ":" + kHostAdminPassword + ":-1",
                                         "--sdk-port", std::to_string(kKelpdSdkPort)};
   for (const std::string& name : host.datastores) {
      arguments.push_back("--datastore");
      arguments.push_back(name);
   }
   std::vector<char*> argv;
   for (std::string& word : arguments) {
      argv.push_back(word.data());
   }
   argv.push_back(nullptr);
   std::vector<std::string> environment;
   // The host agent gets its settings as arguments, so the OVO_ variables meant for the agent are
   // filtered out.
   for (const std::string& entry : agentEnvironment_) {
      if (entry.compare(0, 4, "OVO_") != 0) {
         environment.push_back(entry);
      }
   }
   std::vector<char*> envp;
   for (std::string& entry : environment) {
      envp.push_back(entry.data());
   }
   envp.push_back(nullptr);
   std::string holder = "/proc/" + std::to_string(host.holder) + "/ns/";
   int out[2] = {-1, -1};
   int netFd = open((holder + "net").c_str(), O_RDONLY | O_CLOEXEC);
   int mountFd = open((holder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
   int errFd = open((host.directory + "/kelpd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
   int timeFd = host.monotonicOffset != 0 ? open((holder + "time_for_children").c_str(), O_RDONLY | O_CLOEXEC) : -2;
   // The pipe is made last: if an earlier open failed, both its ends are still -1 and nothing of
   // it needs closing.
   const bool opened = netFd >= 0 && mountFd >= 0 && errFd >= 0 && nullFd >= 0 && timeFd != -1 &&
                       pipe2(out, O_CLOEXEC) == 0;
   pid_t parent = getpid();
   pid_t pid = opened ? fork() : -1;
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signalNumber : {SIGPIPE, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGHUP}) {
         signal(signalNumber, SIG_DFL);
      }
      if (getppid() != parent || setns(netFd, CLONE_NEWNET) != 0 || setns(mountFd, CLONE_NEWNS) != 0 ||
          (timeFd >= 0 && setns(timeFd, CLONE_NEWTIME) != 0) || chdir("/") != 0 || dup2(nullFd, 0) < 0 ||
          dup2(out[1], 1) < 0 || dup2(errFd, 2) < 0) {
         _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
   }
   for (int fd : {netFd, mountFd, errFd, nullFd, out[1], timeFd}) {
      if (fd >= 0) {
         close(fd);
      }
   }
   if (pid < 0) {
      if (out[0] >= 0) {
         close(out[0]);
      }
      return Fail("cannot start the host agent of " + host.id);
   }
   host.hostAgent = pid;
   Started(pid);
   // Its standard output carries the ready line alone.
   std::string seen;
   const auto start = std::chrono::steady_clock::now();
   // Ends on the ready line, on end of file when the process dies, or after 30 seconds. The whole
   // text so far is searched, as one read may deliver only part of the line.
   while (seen.find("ready\n") == std::string::npos && MillisecondsSince(start) < 30000) {
      pollfd entry{out[0], POLLIN, 0};
      if (poll(&entry, 1, 100) > 0) {
         char buffer[256];
         ssize_t count = read(out[0], buffer, sizeof buffer);
         if (count <= 0) {
            break;
         }
         seen.append(buffer, static_cast<size_t>(count));
      }
   }
   close(out[0]);
   if (seen.find("ready\n") == std::string::npos) {
      StopHostAgent(index);
      return Fail("the host agent of " + host.id + " was not ready: " +
                  OvoTest::TempDir::Read(host.directory + "/kelpd.out"));
   }
   return true;
}

// Collects the process if it has ended and forgets its pid, so that a later StopHostAgent cannot
// signal a stranger that was given the number.
bool ClusterRun::HostAgentRunning(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (host.hostAgent <= 0) {
      return false;
   }
   int status = 0;
   pid_t reaped = waitpid(host.hostAgent, &status, WNOHANG);
   if (reaped == 0) {
      return true;
   }
   host.hostAgent = -1;
   return false;
}

void ClusterRun::StopHostAgent(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (host.hostAgent <= 0) {
      return;
   }
   kill(host.hostAgent, SIGKILL);
   // A bounded wait, so a process stuck in the kernel is reported but does not hang the teardown.
   if (!ReapWithin(host.hostAgent, 10000)) {
      std::cerr << "[cluster] the host agent " << host.hostAgent << " of " << host.id << " outlived SIGKILL"
                << std::endl;
   }
   host.hostAgent = -1;
}

// Sends one command line over the host agent's control socket and returns the one line it answers.
// Failures of the exchange come back as text that starts with "error", so there is no separate
// status to check.
std::string ClusterRun::HostAgentControl(int index, const std::string& command) const
{
   const std::string path = HostAgentDirectory(index) + "/state/control";
   sockaddr_un address;
   std::memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   // The path must leave room for the terminating zero that the cleared structure provides, so a
   // path that fills sun_path completely is refused too.
   if (path.size() >= sizeof address.sun_path) {
      return "error control socket path too long";
   }
   std::memcpy(address.sun_path, path.c_str(), path.size());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return std::string("error socket: ") + strerror(errno);
   }
   // Applies to each send and each read. When it runs out the read below fails and the loop ends.
   timeval limit{10, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::string error = strerror(errno);
      close(fd);
      return "error connect " + path + ": " + error;
   }
   const std::string line = command + "\n";
   if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      close(fd);
      return "error write";
   }
   std::string answer;
   char c = 0;
   // One byte at a time, so reading stops exactly at the line end. If the stream ends or times out
   // first, c is not a line break and the partial answer is returned as an error.
   while (read(fd, &c, 1) == 1 && c != '\n') {
      answer += c;
   }
   close(fd);
   return c == '\n' ? answer : "error no answer line: " + answer;
}

std::string ClusterRun::HostAgentJournal(int index) const
{
   return OvoTest::TempDir::Read(HostAgentDirectory(index) + "/journal/journal");
}

// With from given, the host takes over another host's certificate and key; with a negative from it
// gets a new pair for its own names. The stored thumbprint and the host lists are not changed, so
// they go on naming the certificate from the setup.
bool ClusterRun::GiveCertificate(int index, int from)
{
   const ClusterHost& host = hosts_.at(index);
   const std::string ssl = host.directory + "/ssl/";
   if (from >= 0) {
      const std::string source = hosts_.at(from).directory + "/ssl/";
      return Command("cp " + source + "rui.crt " + ssl + "rui.crt && cp " + source + "rui.key " + ssl + "rui.key");
   }
   return IssueCertificate(host, 1000 + index);
}

// Adds a machine on the run's network that no host list mentions: it has a holder, a certificate
// of the run's CA and an address after those of the hosts, but no agent. The result is its number
// for AddStrangerAddresses, or -1.
int ClusterRun::AddStranger()
{
   if (!ready_) {
      return -1;
   }
   const int number = static_cast<int>(strangers_.size());
   ClusterHost stranger;
   stranger.index = -1;
   // Derived from the seed and the number alone, so a repeated run gives its strangers the same
   // ids whatever was drawn before.
   std::mt19937_64 rng(seed_ ^ (0x5eed0000ull + static_cast<uint64_t>(number)));
   auto taken = [&](const std::string& id) {
      auto same = [&](const ClusterHost& host) { return host.id == id; };
      return std::any_of(hosts_.begin(), hosts_.end(), same) ||
             std::any_of(strangers_.begin(), strangers_.end(), same);
   };
   do {
      stranger.id = "host-" + Hex(rng(), 8);
   } while (taken(stranger.id));
   stranger.address = subnet_ + std::to_string(10 + HostCount() + number);
   stranger.link = prefix_ + "s" + std::to_string(number);
   stranger.directory = directory_ + "/s" + std::to_string(number);
   std::error_code error;
   for (const char* name : {"etc-ovo", "run", "ssl", "log"}) {
      std::filesystem::create_directories(stranger.directory + "/" + name, error);
   }
   if (!IssueCertificate(stranger, 2000 + number) ||
       !Command("cp " + directory_ + "/ca/ca.pem " + stranger.directory + "/ssl/castore.pem")) {
      return -1;
   }
   // Stored before its holder starts: StartHolder writes the pid into the stored element, where
   // Teardown will look for it. Adding another stranger may move the elements, so references to
   // them must not be kept.
   strangers_.push_back(stranger);
   if (!StartHolder(strangers_.back()) || !ConfigureNetwork(strangers_.back())) {
      return -1;
   }
   return number;
}

// Gives stranger number a block of count further addresses on its eth0. The result is empty if the
// arguments are out of range, if the block would pass .254, or if a command fails.
std::vector<std::string> ClusterRun::AddStrangerAddresses(int number, int count)
{
   std::vector<std::string> addresses;
   if (number < 0 || number >= static_cast<int>(strangers_.size()) || count < 1 ||
       count > kMaxStrangerAddresses) {
      return addresses;
   }
   const ClusterHost& stranger = strangers_[number];
   const std::string inside = "nsenter -t " + std::to_string(stranger.holder) + " -n ";
   // Above the hosts' and strangers' own addresses, each stranger in a range of its own.
   const int first = kFirstStrangerAddress + number * kMaxStrangerAddresses;
   // The last address is first + count - 1, so 254 is still allowed; .255 is the broadcast address
   // of the /24.
   if (first + count > 255) {
      return addresses;
   }
   for (int i = 0; i < count; ++i) {
      const std::string address = subnet_ + std::to_string(first + i);
      if (!Command(inside + "ip addr add " + address + "/24 dev eth0")) {
         return {};
      }
      addresses.push_back(address);
   }
   return addresses;
}

// Changes which address the host's interface names first while keeping the listed one usable.
// promote_secondaries has to be on, because Linux otherwise drops an interface's secondary
// addresses of a subnet together with the primary. The default route is set again at the end, as
// it can be lost with the removed address. Returns the new first address, or an empty string.
std::string ClusterRun::PutAnotherAddressFirst(int index)
{
   if (index < 0 || index >= HostCount()) {
      return "";
   }
   const ClusterHost& host = hosts_[index];
   const std::string inside = "nsenter -t " + std::to_string(host.holder) + " -n ";
   // Below the strangers' ranges and above the hosts' and strangers' own addresses.
   const std::string other = subnet_ + std::to_string(kFirstStrangerAddress - 10 + index);
   // With the listed address taken off, the other, added behind it, moves up
   // to first; the listed one, added again, comes last.
   if (!Command(inside + "sh -c 'echo 1 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries' && " + inside +
                "ip addr add " + other + "/24 dev eth0 && " + inside + "ip addr del " + host.address +
                "/24 dev eth0 && " + inside + "ip addr add " + host.address + "/24 dev eth0 && " + inside +
                "ip route replace default via " + gateway_)) {
      return "";
   }
   return other;
}

bool ClusterRun::MakeWallOffset(ClusterHost& host)
{
   // The agents map it as it is made: eight bytes of offset, never shorter.
   const std::string path = WallOffsetPath(host);
   // O_EXCL makes an existing file an error, so an old offset is never taken over.
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
   const int64_t zero = 0;
   void* mapped = MAP_FAILED;
   // The eight bytes are written before the file is mapped: touching a mapped page beyond the end
   // of a file raises SIGBUS.
   if (fd >= 0 && pwrite(fd, &zero, sizeof zero, 0) == static_cast<ssize_t>(sizeof zero)) {
      mapped = mmap(nullptr, sizeof zero, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   }
   // Saved before close can change errno. The mapping stays valid without the descriptor.
   const std::string error = strerror(errno);
   if (fd >= 0) {
      close(fd);
   }
   if (mapped == MAP_FAILED) {
      return Fail(path + ": " + error);
   }
   // Sized for all hosts at the first call and unchanged by the later ones. A null entry marks a
   // host whose offset is not mapped.
   wallOffsets_.resize(static_cast<size_t>(HostCount()), nullptr);
   wallOffsets_.at(static_cast<size_t>(host.index)) = static_cast<int64_t*>(mapped);
   return true;
}

std::string ClusterRun::WallOffsetPath(const ClusterHost& host)
{
   return host.directory + "/utc-offset";
}

// Steps add up: 5000000 followed by -2000000 leaves the host 3000000 microseconds ahead. Agents
// that have the file mapped see the new value without a restart.
bool ClusterRun::StepWallClock(int index, int64_t micros)
{
   const size_t at = static_cast<size_t>(index);
   if (index < 0 || at >= wallOffsets_.size() || wallOffsets_[at] == nullptr) {
      return Fail("no wall clock of host " + std::to_string(index) + " to step");
   }
   ClusterHost& host = hosts_.at(index);
   host.wallOffset += micros;
   // Atomic because the reader is another process: it gets either the old or the new offset, never
   // half of each.
   __atomic_store_n(wallOffsets_[at], host.wallOffset, __ATOMIC_RELAXED);
   return true;
}

void ClusterRun::SetControl(int index, const std::string& name, const std::string& value)
{
   const std::string control = hosts_.at(index).directory + "/control/";
   // Written under a hidden name and then renamed over the real one, so an agent that reads the
   // control meanwhile finds the old or the new value but no partial file.
   OvoTest::TempDir::WriteFile(control + "." + name, value + "\n");
   rename((control + "." + name).c_str(), (control + name).c_str());
}

// Reaches a path as the host sees it, through the root of its holder: "/var/run/a" becomes
// "/proc/<holder>/root/run/a". It needs the holder alone, so files can still be read after the
// agent has died.
std::string ClusterRun::HostView(int index, const std::string& path) const
{
   // An absolute link on the way would resolve in the harness's own view, so
   // "/var/run" is taken as the "/run" it links to.
   std::string inside = path.compare(0, 9, "/var/run/") == 0 ? path.substr(4) : path;
   return "/proc/" + std::to_string(hosts_.at(index).holder) + "/root" + inside;
}

std::string ClusterRun::ReadHostFile(int index, const std::string& path) const
{
   return OvoTest::TempDir::Read(HostView(index, path));
}

bool ClusterRun::HostFileExists(int index, const std::string& path) const
{
   return Exists(HostView(index, path));
}

std::vector<JournalLine> ClusterRun::Journal(int index) const
{
   const ClusterHost& host = hosts_.at(index);
   std::vector<JournalLine> journal = ReadJournalFile(host.directory + "/journal/journal");
   // The agent writes times of its shifted clock. Taking the offset off puts them on the harness's
   // clock, where they can be compared with faults and datagrams: with an offset of 5000000, a
   // line at 7000000 becomes 2000000.
   for (JournalLine& line : journal) {
      line.monotonicMicros -= host.monotonicOffset;
   }
   return journal;
}

// The check gets the whole journal read anew each time, not just the lines added, so it may look
// for any combination of events.
bool ClusterRun::WaitJournal(int index, const std::function<bool(const std::vector<JournalLine>&)>& check,
                             int timeoutMs)
{
   return WaitDirectories({hosts_.at(index).directory + "/journal"}, [&]() { return check(Journal(index)); },
                          timeoutMs);
}

void ClusterRun::AddFault(FaultKind kind, int64_t stamp, std::vector<int> hosts, std::vector<int> otherSide)
{
   Fault fault;
   fault.kind = kind;
   fault.monotonicMicros = stamp;
   fault.hosts = std::move(hosts);
   fault.otherSide = std::move(otherSide);
   // Held for the insertion only; Faults copies the list under the same mutex, so a caller can go
   // through its copy while further faults are added.
   std::lock_guard<std::mutex> guard(faultsMutex_);
   faults_.push_back(std::move(fault));
}

std::vector<Fault> ClusterRun::Faults() const
{
   std::lock_guard<std::mutex> guard(faultsMutex_);
   return faults_;
}

// Switches the outer end of the host's link, upon which eth0 inside loses its carrier. No fault is
// recorded here, since PowerLoss also uses it and records a kind of its own.
bool ClusterRun::SetLink(int index, bool up)
{
   return Command("ip link set " + hosts_.at(index).link + (up ? " up" : " down"));
}

bool ClusterRun::CutLink(int index)
{
   if (!SetLink(index, false)) {
      return false;
   }
   // Stamped after the command has succeeded, so the link is already down at the recorded time and
   // a failed command leaves no fault behind.
   AddFault(FaultKind::LinkCut, MonotonicMicros(), {index});
   return true;
}

bool ClusterRun::RestoreLink(int index)
{
   if (!SetLink(index, true)) {
      return false;
   }
   AddFault(FaultKind::LinkRestored, MonotonicMicros(), {index});
   return true;
}

// Removing one end of a veth pair removes the other too, so the host loses its eth0 altogether and
// RestoreLink has nothing left to bring up.
bool ClusterRun::DeleteLink(int index)
{
   if (!Command("ip link del " + hosts_.at(index).link)) {
      return false;
   }
   AddFault(FaultKind::LinkDeleted, MonotonicMicros(), {index});
   return true;
}

// Isolates the host by packet filter, so its interface keeps its carrier and address, unlike with
// CutLink. Both chains drop by default and let only loopback through, which keeps traffic within
// the host working.
bool ClusterRun::PartitionHost(int index)
{
   const std::string inside = "nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft ";
   if (!Command(inside + "add table inet ovopartition") ||
       !Command(inside + "'add chain inet ovopartition in { type filter hook input priority -100; policy drop; }'") ||
       !Command(inside + "'add chain inet ovopartition out { type filter hook output priority -100; policy drop; }'") ||
       !Command(inside + "add rule inet ovopartition in iif lo accept") ||
       !Command(inside + "add rule inet ovopartition out oif lo accept")) {
      return false;
   }
   AddFault(FaultKind::Isolated, MonotonicMicros(), {index});
   return true;
}

bool ClusterRun::HealHost(int index)
{
   // Deleting the table takes its chains and rules with it.
   if (!Command("nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft delete table inet ovopartition")) {
      return false;
   }
   AddFault(FaultKind::IsolationHealed, MonotonicMicros(), {index});
   return true;
}

int64_t ClusterRun::PartitionHosts(const std::vector<int>& sideA, const std::vector<int>& sideB)
{
   // One partition at a time: the sides are remembered for HealPartition, and the table has one
   // name on all hosts.
   if (!partitionA_.empty()) {
      Fail("a partition is in effect already");
      return 0;
   }
   std::set<int> seen;
   for (int index : sideA) {
      seen.insert(index);
   }
   for (int index : sideB) {
      seen.insert(index);
   }
   // The set is smaller than the sum as soon as an index repeats: sides {0, 1} and {1, 2} give 3
   // against 4. Being ordered, its ends are the smallest and largest index, and the tests for
   // empty sides come first so that there is an end to look at.
   if (sideA.empty() || sideB.empty() || seen.size() != sideA.size() + sideB.size() || *seen.begin() < 0 ||
       *seen.rbegin() >= HostCount()) {
      Fail("a partition wants two disjoint sides of the run's hosts");
      return 0;
   }
   // Every host of one side drops, on input only, what the other side sends.
   auto drop = [this](const std::vector<int>& side, const std::vector<int>& other) {
      std::string addresses;
      for (int index : other) {
         addresses += (addresses.empty() ? "" : ", ") + hosts_.at(index).address;
      }
      for (int index : side) {
         // Passed to nft as one script, which it applies as a whole: there is no moment with the
         // table but without its rule.
         const std::string script = std::string("add table inet ") + kPeersTable + "; add chain inet " + kPeersTable +
                                    " in { type filter hook input priority -100; policy accept; }; add rule inet " +
                                    kPeersTable + " in ip saddr { " + addresses + " } drop";
         if (!Command("nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft '" + script + "'")) {
            return false;
         }
      }
      return true;
   };
   // If any host fails, the table is taken off both sides. RunCommand is used for it because hosts
   // not reached yet have no table, and that error should not count.
   if (!drop(sideA, sideB) || !drop(sideB, sideA)) {
      for (int index : seen) {
         OvoTest::RunCommand("nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft delete table inet " +
                             kPeersTable + " 2>/dev/null");
      }
      return 0;
   }
   const int64_t stamp = MonotonicMicros();
   partitionA_ = sideA;
   partitionB_ = sideB;
   AddFault(FaultKind::Partitioned, stamp, sideA, sideB);
   return stamp;
}

bool ClusterRun::HealPartition()
{
   if (partitionA_.empty()) {
      return Fail("no partition to heal");
   }
   bool healed = true;
   for (const std::vector<int>* side : {&partitionA_, &partitionB_}) {
      for (int index : *side) {
         // The command stands before the && so that it runs for the remaining hosts after a
         // failure as well.
         healed = Command("nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft delete table inet " +
                          kPeersTable) &&
                  healed;
      }
   }
   // The sides stay remembered on failure, so the run still counts as partitioned and no healing
   // is recorded.
   if (!healed) {
      return false;
   }
   AddFault(FaultKind::PartitionHealed, MonotonicMicros(), partitionA_, partitionB_);
   partitionA_.clear();
   partitionB_.clear();
   return true;
}

// Drops at the receiver the UDP datagrams to port that come from the sender's interface. Other
// traffic between the two still passes. No fault is recorded.
bool ClusterRun::BlockDatagrams(int receiver, int sender, uint16_t port)
{
   // The sender's link-layer address: the one thing a stranger on the bridge
   // does not take from it.
   const std::string inside = "nsenter -t " + std::to_string(hosts_.at(sender).holder) + " -n ";
   std::istringstream link(OvoTest::RunCommand(inside + "ip -o link show dev eth0"));
   std::string word;
   std::string mac;
   while (link >> word) {
      // The address is the word after "link/ether" in the tool's output.
      if (word == "link/ether" && link >> mac) {
         break;
      }
   }
   if (mac.empty()) {
      return Fail("no link-layer address of " + hosts_.at(sender).id);
   }
   const std::string script = std::string("add table inet ") + kDatagramsTable + "; add chain inet " +
                              kDatagramsTable + " in { type filter hook input priority -100; policy accept; }; " +
                              "add rule inet " + kDatagramsTable + " in ether saddr " + mac + " udp dport " +
                              std::to_string(port) + " drop";
   return Command("nsenter -t " + std::to_string(hosts_.at(receiver).holder) + " -n nft '" + script + "'");
}

// Removes the whole table, so every block set up for this receiver ends, whichever sender it was
// for.
bool ClusterRun::AdmitDatagrams(int receiver)
{
   return Command("nsenter -t " + std::to_string(hosts_.at(receiver).holder) + " -n nft delete table inet " +
                  kDatagramsTable);
}

// Takes the host off the network first and then kills what runs in its namespace, so no process
// can say goodbye to its peers. Returns the stamp taken between the two, or 0 on failure. The
// holder survives, which keeps the namespaces and lets StartAgent bring the host back once its
// link is restored.
int64_t ClusterRun::PowerLoss(int index)
{
   ClusterHost& host = hosts_.at(index);
   struct stat netNamespace;
   if (!ready_ || host.holder <= 0 || !NetNamespace(host.holder, netNamespace)) {
      Fail("no namespace of " + host.id + " to power off");
      return 0;
   }
   if (!SetLink(index, false)) {
      return 0;
   }
   const int64_t stamp = MonotonicMicros();
   AddFault(FaultKind::PowerLoss, stamp, {index});
   // Killed round by round until none is left, as one may fork meanwhile; a
   // process is waited for through its pidfd, which also pins it against a
   // reused pid.
   const auto start = std::chrono::steady_clock::now();
   for (;;) {
      // The holder is spared for its namespaces, and the harness itself so that it can never be on
      // its own list.
      std::vector<pid_t> found = ProcessesIn(netNamespace, {host.holder, getpid()});
      if (found.empty()) {
         break;
      }
      if (MillisecondsSince(start) > 10000) {
         Fail("processes of " + host.id + " outlived its power loss");
         return 0;
      }
      std::vector<int> pidFds;
      for (pid_t pid : found) {
         int pidFd = OpenPidFd(pid);
         struct stat status;
         // The namespace is checked again once the pidfd is open: between listing and opening, the
         // pid may have passed to an unrelated process. From here on the pidfd pins the process,
         // so the signal goes to the one just checked.
         if (pidFd >= 0 && NetNamespace(pid, status) && SameFile(status, netNamespace) &&
             SendSignal(pidFd, pid, SIGKILL) == 0) {
            pidFds.push_back(pidFd);
         } else if (pidFd >= 0) {
            close(pidFd);
         }
      }
      for (int pidFd : pidFds) {
         pollfd entry{pidFd, POLLIN, 0};
         poll(&entry, 1, 10000);
         close(pidFd);
      }
   }
   int status = 0;
   // The loop above ends when no living process is left, but dead children still have to be
   // collected by the harness, so that a later start is accepted and their pids are released.
   if (host.agent > 0 && !host.agentEnded && !WaitAgent(index, 10000, status)) {
      Fail("the agent of " + host.id + " outlived its power loss");
      return 0;
   }
   if (host.hostAgent > 0) {
      if (!ReapWithin(host.hostAgent, 10000)) {
         Fail("the host agent of " + host.id + " outlived its power loss");
         return 0;
      }
      host.hostAgent = -1;
   }
   return stamp;
}

// Takes only the address off the bridge. The bridge goes on forwarding, so the hosts still reach
// each other while pings to the gateway stay unanswered.
bool ClusterRun::SilenceGateway()
{
   return Command("ip addr del " + gateway_ + "/24 dev " + bridge_);
}

bool ClusterRun::RestoreGateway()
{
   return Command("ip addr add " + gateway_ + "/24 dev " + bridge_);
}

bool ClusterRun::Ping(int from, int to, int timeoutMs)
{
   return Ping(from, hosts_.at(to).address, timeoutMs);
}

bool ClusterRun::Ping(int from, const std::string& target, int timeoutMs)
{
   const std::string netPath = "/proc/" + std::to_string(hosts_.at(from).holder) + "/ns/net";
   // A raw ICMP socket sees the replies to other pings in the namespace as well; the identifier,
   // mixed from process, host and time, tells this one's apart.
   const uint16_t identifier = static_cast<uint16_t>(getpid() ^ (from << 8) ^ MonotonicMicros());
   bool answered = false;
   // A thread of its own enters the other namespace and ends there.
   std::thread pinger([&]() {
      // setns changes the calling thread alone, so the rest of the harness stays in its own
      // network. The socket must be opened after it, as a socket belongs to the namespace it was
      // created in.
      int nsFd = open(netPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
         if (nsFd >= 0) {
            close(nsFd);
         }
         return;
      }
      close(nsFd);
      int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      if (fd < 0) {
         return;
      }
      sockaddr_in address;
      std::memset(&address, 0, sizeof address);
      address.sin_family = AF_INET;
      inet_pton(AF_INET, target.c_str(), &address.sin_addr);
      // An ICMP echo request: type 8, code 0, checksum still zero, the identifier in big-endian
      // order and sequence number 1, followed by 16 bytes of payload.
      uint8_t request[8 + 16] = {8, 0, 0, 0, static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier),
                                 0, 1};
      std::memcpy(request + 8, "ovo-cluster-ping", 16);
      uint16_t sum = Checksum(request, sizeof request);
      request[2] = static_cast<uint8_t>(sum >> 8);
      request[3] = static_cast<uint8_t>(sum);
      if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          static_cast<ssize_t>(sizeof request)) {
         int64_t deadline = MonotonicMicros() + static_cast<int64_t>(timeoutMs) * 1000;
         uint8_t reply[2048];
         for (int64_t now = MonotonicMicros(); now < deadline && !answered; now = MonotonicMicros()) {
            pollfd entry{fd, POLLIN, 0};
            // The added millisecond rounds up; without it the last fraction would give a timeout
            // of 0 and a busy loop until the deadline.
            if (poll(&entry, 1, static_cast<int>((deadline - now) / 1000) + 1) != 1) {
               continue;
            }
            sockaddr_in from;
            socklen_t fromLength = sizeof from;
            ssize_t size = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (size < 20) {
               continue;
            }
            // The packet arrives with its IP header, whose length is the low half of the first
            // byte in 32-bit words: 0x45 gives 5 words, 20 bytes. Type 0 after it is an echo
            // reply. Packets that do not match leave answered false and the loop waits on.
            size_t header = 4u * (reply[0] & 0x0f);
            answered = static_cast<size_t>(size) >= header + 8 && reply[header] == 0 &&
                       (reply[header + 4] << 8 | reply[header + 5]) == identifier &&
                       from.sin_addr.s_addr == address.sin_addr.s_addr;
         }
      }
      close(fd);
   });
   pinger.join();
   return answered;
}

// Listens on the outer ends of the hosts' links; strangers' links are not included. Starting again
// discards the earlier capture with its datagrams.
bool ClusterRun::StartCapture(uint16_t udpPort, ElectionCapture::Filter keep)
{
   std::vector<std::string> links;
   for (const ClusterHost& host : hosts_) {
      links.push_back(host.link);
   }
   capture_.reset(new ElectionCapture);
   std::string error;
   if (!capture_->Start(links, udpPort, error, std::move(keep))) {
      capture_.reset();
      return Fail(error);
   }
   return true;
}

std::vector<CapturedDatagram> ClusterRun::Datagrams() const
{
   return capture_ ? capture_->Datagrams() : std::vector<CapturedDatagram>();
}

// Once the waits are stopped the inner condition turns true, which ends the wait at once, but the
// result is then false even if the check would have passed. Without a capture the result is false
// immediately.
bool ClusterRun::WaitDatagrams(const std::function<bool(const std::vector<CapturedDatagram>&)>& check,
                               int timeoutMs) const
{
   return capture_ &&
          capture_->WaitFor([&](const std::vector<CapturedDatagram>& datagrams) {
             return WaitsStopped() || check(datagrams);
          }, timeoutMs) &&
          !WaitsStopped();
}

// Runs once, whether called directly or by the destructor, and copes with a setup that broke off
// anywhere: each step looks whether its resource exists. The directory is removed only after the
// processes writing to it are dead, and the record only after that, so a harness that dies halfway
// leaves the next run something to finish.
void ClusterRun::Teardown()
{
   if (tornDown_) {
      return;
   }
   tornDown_ = true;
   capture_.reset();
   for (size_t index = 0; index < hosts_.size(); ++index) {
      StopAgent(static_cast<int>(index));
      StopHostAgent(static_cast<int>(index));
   }
   // The namespaces end with their holders and take the links' inner ends, and
   // with them the root ends, along.
   for (std::vector<ClusterHost>* holders : {&hosts_, &strangers_}) {
      for (ClusterHost& host : *holders) {
         if (host.holder > 0) {
            // Holders ignore nothing and only sleep, so the kill is followed by a plain wait.
            kill(host.holder, SIGKILL);
            int status = 0;
            waitpid(host.holder, &status, 0);
         }
      }
   }
   // The kernel clears a dead namespace in the background, so links may still be listed here and
   // are then deleted explicitly.
   std::string links = OvoTest::RunCommand("ip -o link show 2>/dev/null");
   for (const std::vector<ClusterHost>* holders : {&hosts_, &strangers_}) {
      for (const ClusterHost& host : *holders) {
         // A veth end is listed as "name@peer:", another link as "name:". Matching the sign as
         // well keeps "h1" from being found in "h10".
         if (links.find(host.link + "@") != std::string::npos || links.find(host.link + ":") != std::string::npos) {
            OvoTest::RunCommand("ip link del " + host.link + " 2>/dev/null");
         }
      }
   }
   if (!bridge_.empty() && links.find(bridge_) != std::string::npos) {
      OvoTest::RunCommand("ip link del " + bridge_ + " 2>/dev/null");
   }
   // The agents are dead by now; clearing the entries makes a later StepWallClock fail instead of
   // writing to unmapped memory.
   for (int64_t*& offset : wallOffsets_) {
      if (offset != nullptr) {
         munmap(offset, sizeof *offset);
         offset = nullptr;
      }
   }
   ReleaseMountPoints();
   // Has to come before the directory is removed, as it reads the processes' output there.
   CheckSanitizerReports();
   if (!directory_.empty() && KeepsDirectory()) {
      std::cout << "[cluster] kept " << directory_ << std::endl;
   } else if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
   }
   if (recordFd_ >= 0) {
      // Done: nothing for another run to remove.
      if (ftruncate(recordFd_, 0) != 0 || unlink(recordPath_.c_str()) != 0) {
         std::cerr << "[cluster] cannot remove " << recordPath_ << std::endl;
      }
      close(recordFd_);
      recordFd_ = -1;
   }
   // Closing gives up the locks. By now the links and processes are gone, so another run can take
   // the address range and the slot.
   for (int* fd : {&subnetFd_, &slotFd_}) {
      if (*fd >= 0) {
         close(*fd);
         *fd = -1;
      }
   }
}

void ClusterRun::CheckSanitizerReports() const
{
#if defined(__SANITIZE_THREAD__)
   const char* const kReport = "WARNING: ThreadSanitizer:";
   std::vector<std::string> reports;
   for (const ClusterHost& host : hosts_) {
      for (const char* name : {"/agent.out", "/kelpd.out"}) {
         std::string path = host.directory + name;
         std::ifstream output(path);
         std::string line;
         int count = 0;
         while (std::getline(output, line)) {
            // Counts lines with the marker, that is, reports and not lines of text.
            count += line.find(kReport) != std::string::npos ? 1 : 0;
         }
         if (count > 0) {
            reports.push_back(path + " (" + std::to_string(count) + ")");
            std::cerr << "[cluster] " << path << " holds " << count << " race reports:\n"
                      << OvoTest::TempDir::Read(path) << std::endl;
         }
      }
   }
   // With log_path=P a process writes its reports to "P.<pid>" instead.
   std::string logPath;
   const char* options = getenv("TSAN_OPTIONS");
   std::string text = options == nullptr ? "" : options;
   // Splits at the separators the options may use: "halt_on_error=0 log_path=/tmp/t" yields
   // "/tmp/t". If the option is given twice the later one wins.
   for (size_t start = 0; start < text.size();) {
      size_t end = text.find_first_of(" ,:\t\n", start);
      std::string option = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (option.compare(0, 9, "log_path=") == 0) {
         logPath = option.substr(9);
      }
      start = end == std::string::npos ? text.size() : end + 1;
   }
   if (!logPath.empty() && logPath != "stderr" && logPath != "stdout") {
      for (pid_t pid : everyProcess_) {
         // Pids come round again: a file older than the run is another process's.
         std::string path = logPath + "." + std::to_string(pid);
         struct stat file {};
         if (stat(path.c_str(), &file) == 0 && file.st_mtime >= setupTime_) {
            reports.push_back(path);
         }
      }
   }
   if (!reports.empty()) {
      std::string list;
      for (const std::string& report : reports) {
         list += (list.empty() ? "" : ", ") + report;
      }
      ADD_FAILURE() << "the run's processes wrote race reports: " << list;
   }
#endif
}

// Kept if the run asks for it or the variable is exactly "1"; other values such as "yes" have no
// effect.
bool ClusterRun::KeepsDirectory() const
{
   const char* keep = getenv("OVO_CLUSTER_KEEP");
   return keepDirectory_ || (keep != nullptr && std::string(keep) == "1");
}

// A copy of what the run has made, independent of the object. It can be taken before Teardown and
// given to the static Leftovers afterwards. What is created later is not in it.
ClusterRun::Footprint ClusterRun::GetFootprint() const
{
   Footprint footprint;
   footprint.prefix = prefix_;
   footprint.processes = everyProcess_;
   footprint.processStarts = everyProcessStart_;
   // A directory kept on purpose is no leftover.
   if (!directory_.empty() && !KeepsDirectory()) {
      footprint.paths.push_back(directory_);
   }
   footprint.mountTargets = madeMountTargets_;
   return footprint;
}

std::vector<std::string> ClusterRun::Leftovers(const Footprint& footprint)
{
   std::vector<std::string> left;
   if (!footprint.prefix.empty()) {
      std::istringstream links(OvoTest::RunCommand("ip -o link show 2>/dev/null"));
      std::string line;
      while (std::getline(links, line)) {
         if (line.find(footprint.prefix) != std::string::npos) {
            // Cut before " mtu", which leaves the link's number, name and flags.
            left.push_back("link: " + line.substr(0, line.find(" mtu")));
         }
      }
   }
   for (size_t number = 0; number < footprint.processes.size(); ++number) {
      const pid_t pid = footprint.processes[number];
      // Without a known start time, 0 is used, and then any process with that pid counts as left
      // over.
      const uint64_t started = number < footprint.processStarts.size() ? footprint.processStarts[number] : 0;
      char state = ProcessState(pid);
      // On a busy machine a pid comes round again within minutes.
      if (state != 0 && (started == 0 || ProcessStartTicks(pid) == started)) {
         left.push_back("process " + std::to_string(pid) + " state " + std::string(1, state));
      }
   }
   std::vector<std::string> paths = footprint.paths;
   // The shared mount targets stay while another run holds them.
   int mountsFd = footprint.mountTargets.empty() ? -1 : open(StatePath("mounts.lock").c_str(), O_RDONLY | O_CLOEXEC);
   // Getting the exclusive lock shows that no run uses the targets, so their presence counts as a
   // leftover. The lock is held until the check is done, so that no new run makes them meanwhile.
   if (mountsFd >= 0 && flock(mountsFd, LOCK_EX | LOCK_NB) == 0) {
      paths.insert(paths.end(), footprint.mountTargets.begin(), footprint.mountTargets.end());
   }
   for (const std::string& path : paths) {
      if (Exists(path)) {
         left.push_back("path: " + path);
      }
      // Looked through even if the path does not exist, since a mount can outlive the name it was
      // made under.
      std::istringstream mounts(OvoTest::TempDir::Read("/proc/self/mountinfo"));
      std::string line;
      while (std::getline(mounts, line)) {
         // The path must be followed by a space or a slash, so "/ulmo/volumes/ds1" does not match
         // a mount at "/ulmo/volumes/ds10" but does match one below it.
         if (line.find(" " + path + " ") != std::string::npos || line.find(" " + path + "/") != std::string::npos) {
            left.push_back("mount: " + line);
         }
      }
   }
   if (mountsFd >= 0) {
      close(mountsFd);
   }
   return left;
}

} // namespace OvoCluster
