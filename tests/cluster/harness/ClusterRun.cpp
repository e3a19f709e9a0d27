#include "tests/cluster/harness/ClusterRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "common/YoxXml.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/support/AgentHome.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace OvoCluster {

namespace {

constexpr const char* kLockFile = "/run/ovo-cluster.lock";
constexpr int kLockWaitSeconds = 600;

// Where each host's private directories and the shared datastores appear.
struct Binding {
   const char* source; // below the host's directory, or the run's for the datastores
   const char* target;
   bool shared;
};
const Binding kBindings[] = {
   {"etc-ovo", "/etc/opt/quandrel/ovo", false}, {"run", "/var/run/quandrel", false},
   {"ssl", "/etc/quandrel/ssl", false},         {"log", "/var/log/quandrel", false},
   {"ds1", "/ulmo/volumes/ds1", true},          {"ds2", "/ulmo/volumes/ds2", true},
};

std::string Hex(uint64_t value, int digits)
{
   char text[32];
   snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
   std::string out = text;
   return out.substr(out.size() - static_cast<size_t>(digits));
}

bool Exists(const std::string& path)
{
   struct stat status;
   return lstat(path.c_str(), &status) == 0;
}

uint16_t Checksum(const uint8_t* data, size_t size)
{
   uint32_t sum = 0;
   for (size_t i = 0; i + 1 < size; i += 2) {
      sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
   }
   if (size % 2 != 0) {
      sum += static_cast<uint32_t>(data[size - 1] << 8);
   }
   while (sum >> 16) {
      sum = (sum & 0xffff) + (sum >> 16);
   }
   return static_cast<uint16_t>(~sum);
}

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

bool ClusterRun::Fail(const std::string& error)
{
   if (error_.empty()) {
      error_ = error;
   }
   return false;
}

bool ClusterRun::Command(const std::string& command)
{
   std::string output = OvoTest::RunCommand("(" + command + ") 2>&1; echo \"exit=$?\"");
   size_t mark = output.rfind("exit=");
   if (mark != std::string::npos && output.compare(mark, 7, "exit=0\n") == 0) {
      return true;
   }
   return Fail(command + ": " + output);
}

bool ClusterRun::Setup(const std::string& scenario, const RunOptions& options)
{
   const char* given = getenv("OVO_CLUSTER_SEED");
   seed_ = given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 0)
                                              : (static_cast<uint64_t>(std::random_device()()) << 32) ^
                                                   std::random_device()();
   std::mt19937_64 rng(seed_);
   // The run's names also hold the process id, so two runs never share one.
   runId_ = Hex(rng() ^ (static_cast<uint64_t>(getpid()) << 4), 6);
   prefix_ = "ovc" + runId_;
   bridge_ = prefix_ + "b";
   std::cout << "[cluster] scenario " << scenario << " seed " << seed_ << " run " << runId_ << std::endl;

   lockFd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (lockFd_ < 0) {
      return Fail(std::string("lock file: ") + strerror(errno));
   }
   const auto lockWaitStart = std::chrono::steady_clock::now();
   auto lockDeadline = lockWaitStart + std::chrono::seconds(kLockWaitSeconds);
   while (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > lockDeadline) {
         close(lockFd_);
         lockFd_ = -1;
         return Fail("another cluster run holds " + std::string(kLockFile));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   // A scenario's time then tells its own length apart from the wait.
   auto lockWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lockWaitStart);
   if (lockWait.count() >= 1000) {
      std::cout << "[cluster] waited " << lockWait.count() / 1000.0 << " s for " << kLockFile << std::endl;
   }
   RemoveStaleRun();

   // A /24 of 198.18.1–199 no link of this machine uses (the ping tests take
   // 200–249), drawn apart from the ids, which the seed alone gives.
   std::mt19937_64 subnetRng(seed_ + 1);
   std::string addresses = OvoTest::RunCommand("ip -o -4 addr show 2>/dev/null; ip -4 route show 2>/dev/null");
   for (int attempt = 0; attempt < 400 && subnet_.empty(); ++attempt) {
      std::string candidate = "198.18." + std::to_string(1 + subnetRng() % 199) + ".";
      if (addresses.find(candidate) == std::string::npos) {
         subnet_ = candidate;
      }
   }
   if (subnet_.empty()) {
      return Fail("no free address range");
   }
   gateway_ = subnet_ + "1";

   directory_ = "/tmp/ovo-cluster-" + runId_;
   if (mkdir(directory_.c_str(), 0755) != 0) {
      std::string failed = directory_;
      directory_.clear();
      return Fail("mkdir " + failed + ": " + strerror(errno));
   }
   Record("directory", directory_);

   std::vector<std::string> ids;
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
      host.address = subnet_ + std::to_string(10 + index);
      host.link = prefix_ + "h" + std::to_string(index);
      host.directory = directory_ + "/h" + std::to_string(index);
      host.datastores = static_cast<size_t>(index) < options.hostDatastores.size()
                           ? options.hostDatastores[static_cast<size_t>(index)]
                           : std::vector<std::string>{"ds1", "ds2"};
      hosts_.push_back(host);
   }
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
   return true;
}

void ClusterRun::Record(const std::string& kind, const std::string& name)
{
   std::string line = kind + " " + name + "\n";
   if (lseek(lockFd_, 0, SEEK_END) < 0 || write(lockFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::cerr << "[cluster] cannot record " << line;
   }
}

void ClusterRun::RemoveStaleRun()
{
   // The lock file lists what a run made until its teardown clears it: a run
   // that died without one left these behind.
   std::vector<std::pair<std::string, std::string>> made;
   std::istringstream lines(OvoTest::TempDir::Read(kLockFile));
   std::string kind;
   std::string name;
   while (lines >> kind >> name) {
      made.emplace_back(kind, name);
   }
   for (auto entry = made.rbegin(); entry != made.rend(); ++entry) {
      std::cout << "[cluster] removing what an ended run left: " << entry->first << " " << entry->second << std::endl;
      if (entry->first == "bridge" && entry->second.compare(0, 3, "ovc") == 0) {
         OvoTest::RunCommand("ip link del " + entry->second + " 2>/dev/null");
      } else if (entry->first == "mountpoint") {
         rmdir(entry->second.c_str());
      } else if (entry->first == "directory" && entry->second.compare(0, 17, "/tmp/ovo-cluster-") == 0) {
         std::error_code ignored;
         std::filesystem::remove_all(entry->second, ignored);
      }
   }
   if (!made.empty() && ftruncate(lockFd_, 0) != 0) {
      std::cerr << "[cluster] cannot clear " << kLockFile << std::endl;
   }
}

bool ClusterRun::MakeFiles()
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   std::error_code error;
   for (const char* name : {"install", "ds1", "ds2", "ca"}) {
      std::filesystem::create_directories(directory_ + "/" + name, error);
   }
   OvoTest::TempDir::WriteFile(directory_ + "/install/yoxResultFilter.xml", OvoTest::ResultFilterTable());
   const std::string ca = directory_ + "/ca/";
   if (!Command("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=ovo-cluster-ca-" + runId_ +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -keyout " + ca +
                "ca.key -out " + ca + "ca.pem")) {
      return false;
   }
   int serial = 0;
   for (ClusterHost& host : hosts_) {
      for (const char* name : {"etc-ovo", "run", "ssl", "log/ovo", "journal", "control"}) {
         std::filesystem::create_directories(host.directory + "/" + name, error);
      }
      const std::string ssl = host.directory + "/ssl/";
      OvoTest::TempDir::WriteFile(ssl + "host.ext", "subjectAltName=DNS:" + host.id + ",IP:" + host.address +
                                                       "\nextendedKeyUsage=serverAuth,clientAuth\n");
      if (!Command("openssl req -new -newkey rsa:2048 -nodes -sha256 -subj /CN=" + host.id + " -keyout " + ssl +
                   "rui.key -out " + ssl + "host.csr") ||
          !Command("openssl x509 -req -sha256 -days 2 -in " + ssl + "host.csr -CA " + ca + "ca.pem -CAkey " + ca +
                   "ca.key -set_serial " + std::to_string(++serial) + " -extfile " + ssl + "host.ext -out " + ssl +
                   "rui.crt") ||
          !Command("cp " + ca + "ca.pem " + ssl + "castore.pem && rm -f " + ssl + "host.csr " + ssl + "host.ext")) {
         return false;
      }
      std::string printed = OvoTest::RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + ssl + "rui.crt");
      size_t equals = printed.find('=');
      host.thumbprint = equals == std::string::npos ? "" : printed.substr(equals + 1);
      while (!host.thumbprint.empty() && (host.thumbprint.back() == '\n' || host.thumbprint.back() == '\r')) {
         host.thumbprint.pop_back();
      }
      if (host.thumbprint.empty()) {
         return Fail("no thumbprint for " + host.id);
      }
      OvoTest::TempDir::WriteFile(host.directory + "/etc-ovo/ovo.cfg",
                                  "<ConfigRoot><log><directory>/var/log/quandrel/ovo</directory><name>ovo</name>"
                                  "<outputToConsole>false</outputToConsole></log>" + configXml_ + "</ConfigRoot>");
   }
   std::vector<Lattix::Ref<Ivex::HostInfo>> infos;
   for (const ClusterHost& host : hosts_) {
      infos.push_back(OvoTest::MakeHostInfo(host.id, host.thumbprint, {host.address}));
      for (const std::string& path : heartbeatDatastores_) {
         infos.back()->GetHeartbeatDatastore()->Append(path);
      }
   }
   Lattix::Ref<Ivex::HostList> list = OvoTest::MakeHostList("fd-" + runId_, 1, infos);
   for (size_t index = 0; index < hosts_.size(); ++index) {
      const ClusterHost& host = hosts_[index];
      Lattix::Ref<Ivex::HostList> own =
         separateClusters_ ? OvoTest::MakeHostList("fd-" + runId_, 1, {infos[index]}) : list;
      OvoTest::TempDir::WriteFile(host.directory + "/etc-ovo/hostlist", OvoTest::HostListFileText(host.id, own.Get()));
   }
   return true;
}

bool ClusterRun::MakeMountPoints()
{
   // The targets of the bindings must exist here; the run removes those it made.
   for (const Binding& binding : kBindings) {
      std::string path;
      std::stringstream parts(binding.target + 1);
      std::string part;
      while (std::getline(parts, part, '/')) {
         path += "/" + part;
         struct stat status;
         if (stat(path.c_str(), &status) == 0) {
            continue;
         }
         if (mkdir(path.c_str(), 0755) != 0) {
            return Fail("mkdir " + path + ": " + strerror(errno));
         }
         createdMountPoints_.push_back(path);
         Record("mountpoint", path);
      }
   }
   return true;
}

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
      if (binding.shared && std::count(host.datastores.begin(), host.datastores.end(), binding.source) == 0) {
         continue;
      }
      sources.push_back((binding.shared ? directory_ : host.directory) + "/" + binding.source);
      targets.push_back(binding.target);
   }
   std::vector<const char*> sourceText;
   std::vector<const char*> targetText;
   for (size_t i = 0; i < sources.size(); ++i) {
      sourceText.push_back(sources[i].c_str());
      targetText.push_back(targets[i].c_str());
   }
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
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char stage = 1;
      if (getppid() == parent && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
          (stage = 2, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)) {
         stage = 0;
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
      if (stage != 0) {
         _exit(1);
      }
      for (;;) {
         pause();
      }
   }
   close(ready[1]);
   host.holder = pid;
   everyProcess_.push_back(pid);
   pollfd entry{ready[0], POLLIN, 0};
   char stage = -1;
   if (poll(&entry, 1, 10000) == 1 && read(ready[0], &stage, 1) == 1 && stage == 0) {
      close(ready[0]);
      return true;
   }
   close(ready[0]);
   return Fail("holder of " + host.id + " failed at stage " + std::to_string(stage));
}

bool ClusterRun::ConfigureNetwork(ClusterHost& host)
{
   std::string inside = "nsenter -t " + std::to_string(host.holder) + " -n ";
   return Command("ip link add " + host.link + " type veth peer name eth0 netns " + std::to_string(host.holder)) &&
          Command("ip link set " + host.link + " master " + bridge_ + " && ip link set " + host.link + " up") &&
          Command(inside + "ip link set lo up && " + inside + "ip addr add " + host.address + "/24 dev eth0 && " +
                  inside + "ip link set eth0 up && " + inside + "ip route add default via " + gateway_);
}

bool ClusterRun::StartAgent(int index)
{
   ClusterHost& host = hosts_.at(index);
   if (!ready_ || host.holder <= 0 || (host.agent > 0 && !host.agentEnded)) {
      return false;
   }
   std::vector<std::string> environment = agentEnvironment_;
   environment.push_back("OVO_STANDIN_JOURNAL=" + host.directory + "/journal");
   environment.push_back("OVO_STANDIN_CONTROL=" + host.directory + "/control");
   std::vector<char*> envp;
   for (std::string& entry : environment) {
      envp.push_back(entry.data());
   }
   envp.push_back(nullptr);
   std::string program = OVO_HARNESS_PROGRAM;
   char* argv[] = {program.data(), nullptr};
   std::string holder = "/proc/" + std::to_string(host.holder) + "/ns/";
   int netFd = open((holder + "net").c_str(), O_RDONLY | O_CLOEXEC);
   int mountFd = open((holder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
   int outFd = open((host.directory + "/agent.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
   pid_t parent = getpid();
   pid_t pid = netFd >= 0 && mountFd >= 0 && outFd >= 0 && nullFd >= 0 ? fork() : -1;
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signalNumber : {SIGPIPE, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGHUP}) {
         signal(signalNumber, SIG_DFL);
      }
      if (getppid() != parent || setns(netFd, CLONE_NEWNET) != 0 || setns(mountFd, CLONE_NEWNS) != 0 ||
          chdir("/") != 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0) {
         _exit(126);
      }
      execve(argv[0], argv, envp.data());
      _exit(127);
   }
   for (int fd : {netFd, mountFd, outFd, nullFd}) {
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
   everyProcess_.push_back(pid);
   return true;
}

bool ClusterRun::SignalAgent(int index, int signalNumber)
{
   ClusterHost& host = hosts_.at(index);
   return host.agent > 0 && !host.agentEnded && kill(host.agent, signalNumber) == 0;
}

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

bool ClusterRun::AgentRunning(int index)
{
   int status = 0;
   return hosts_.at(index).agent > 0 && !WaitAgent(index, 0, status);
}

void ClusterRun::KillAgent(int index)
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

bool ClusterRun::GiveCertificate(int index, int from)
{
   const ClusterHost& host = hosts_.at(index);
   const std::string ssl = host.directory + "/ssl/";
   if (from >= 0) {
      const std::string source = hosts_.at(from).directory + "/ssl/";
      return Command("cp " + source + "rui.crt " + ssl + "rui.crt && cp " + source + "rui.key " + ssl + "rui.key");
   }
   const std::string ca = directory_ + "/ca/";
   OvoTest::TempDir::WriteFile(ssl + "fresh.ext", "subjectAltName=DNS:" + host.id + ",IP:" + host.address +
                                                     "\nextendedKeyUsage=serverAuth,clientAuth\n");
   return Command("openssl req -new -newkey rsa:2048 -nodes -sha256 -subj /CN=" + host.id + " -keyout " + ssl +
                  "rui.key -out " + ssl + "fresh.csr") &&
          Command("openssl x509 -req -sha256 -days 2 -in " + ssl + "fresh.csr -CA " + ca + "ca.pem -CAkey " + ca +
                  "ca.key -set_serial " + std::to_string(1000 + index) + " -extfile " + ssl + "fresh.ext -out " +
                  ssl + "rui.crt") &&
          Command("rm -f " + ssl + "fresh.csr " + ssl + "fresh.ext");
}

void ClusterRun::SetControl(int index, const std::string& name, const std::string& value)
{
   const std::string control = hosts_.at(index).directory + "/control/";
   OvoTest::TempDir::WriteFile(control + "." + name, value + "\n");
   rename((control + "." + name).c_str(), (control + name).c_str());
}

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
   return ReadJournalFile(hosts_.at(index).directory + "/journal/journal");
}

bool ClusterRun::WaitJournal(int index, const std::function<bool(const std::vector<JournalLine>&)>& check,
                             int timeoutMs)
{
   return WaitDirectories({hosts_.at(index).directory + "/journal"}, [&]() { return check(Journal(index)); },
                          timeoutMs);
}

bool ClusterRun::CutLink(int index)
{
   return Command("ip link set " + hosts_.at(index).link + " down");
}

bool ClusterRun::RestoreLink(int index)
{
   return Command("ip link set " + hosts_.at(index).link + " up");
}

bool ClusterRun::DeleteLink(int index)
{
   return Command("ip link del " + hosts_.at(index).link);
}

bool ClusterRun::PartitionHost(int index)
{
   const std::string inside = "nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft ";
   return Command(inside + "add table inet ovopartition") &&
          Command(inside + "'add chain inet ovopartition in { type filter hook input priority -100; policy drop; }'") &&
          Command(inside + "'add chain inet ovopartition out { type filter hook output priority -100; policy drop; }'") &&
          Command(inside + "add rule inet ovopartition in iif lo accept") &&
          Command(inside + "add rule inet ovopartition out oif lo accept");
}

bool ClusterRun::HealHost(int index)
{
   return Command("nsenter -t " + std::to_string(hosts_.at(index).holder) + " -n nft delete table inet ovopartition");
}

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
   const std::string netPath = "/proc/" + std::to_string(hosts_.at(from).holder) + "/ns/net";
   const std::string target = hosts_.at(to).address;
   const uint16_t identifier = static_cast<uint16_t>(getpid() ^ (from << 8) ^ to ^ MonotonicMicros());
   bool answered = false;
   // A thread of its own enters the other namespace and ends there.
   std::thread pinger([&]() {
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
            if (poll(&entry, 1, static_cast<int>((deadline - now) / 1000) + 1) != 1) {
               continue;
            }
            sockaddr_in from;
            socklen_t fromLength = sizeof from;
            ssize_t size = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (size < 20) {
               continue;
            }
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

bool ClusterRun::StartCapture(uint16_t udpPort)
{
   std::vector<std::string> links;
   for (const ClusterHost& host : hosts_) {
      links.push_back(host.link);
   }
   capture_.reset(new ElectionCapture);
   std::string error;
   if (!capture_->Start(links, udpPort, error)) {
      capture_.reset();
      return Fail(error);
   }
   return true;
}

std::vector<CapturedDatagram> ClusterRun::Datagrams() const
{
   return capture_ ? capture_->Datagrams() : std::vector<CapturedDatagram>();
}

bool ClusterRun::WaitDatagrams(const std::function<bool(const std::vector<CapturedDatagram>&)>& check,
                               int timeoutMs) const
{
   return capture_ && capture_->WaitFor(check, timeoutMs);
}

void ClusterRun::Teardown()
{
   if (tornDown_) {
      return;
   }
   tornDown_ = true;
   capture_.reset();
   for (size_t index = 0; index < hosts_.size(); ++index) {
      KillAgent(static_cast<int>(index));
   }
   // The namespaces end with their holders and take the links' inner ends, and
   // with them the root ends, along.
   for (ClusterHost& host : hosts_) {
      if (host.holder > 0) {
         kill(host.holder, SIGKILL);
         int status = 0;
         waitpid(host.holder, &status, 0);
      }
   }
   std::string links = OvoTest::RunCommand("ip -o link show 2>/dev/null");
   for (const ClusterHost& host : hosts_) {
      if (links.find(host.link + "@") != std::string::npos || links.find(host.link + ":") != std::string::npos) {
         OvoTest::RunCommand("ip link del " + host.link + " 2>/dev/null");
      }
   }
   if (!bridge_.empty() && links.find(bridge_) != std::string::npos) {
      OvoTest::RunCommand("ip link del " + bridge_ + " 2>/dev/null");
   }
   for (auto path = createdMountPoints_.rbegin(); path != createdMountPoints_.rend(); ++path) {
      rmdir(path->c_str());
   }
   const char* keep = getenv("OVO_CLUSTER_KEEP");
   if (!directory_.empty() && keep != nullptr && std::string(keep) == "1") {
      std::cout << "[cluster] kept " << directory_ << std::endl;
   } else if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
   }
   if (lockFd_ >= 0) {
      // Done: nothing for the next run to remove.
      if (ftruncate(lockFd_, 0) != 0) {
         std::cerr << "[cluster] cannot clear " << kLockFile << std::endl;
      }
      close(lockFd_);
      lockFd_ = -1;
   }
}

ClusterRun::Footprint ClusterRun::GetFootprint() const
{
   Footprint footprint;
   footprint.prefix = prefix_;
   footprint.processes = everyProcess_;
   if (!directory_.empty()) {
      footprint.paths.push_back(directory_);
   }
   footprint.paths.insert(footprint.paths.end(), createdMountPoints_.begin(), createdMountPoints_.end());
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
            left.push_back("link: " + line.substr(0, line.find(" mtu")));
         }
      }
   }
   for (pid_t pid : footprint.processes) {
      char state = ProcessState(pid);
      if (state != 0) {
         left.push_back("process " + std::to_string(pid) + " state " + std::string(1, state));
      }
   }
   for (const std::string& path : footprint.paths) {
      if (Exists(path)) {
         left.push_back("path: " + path);
      }
      std::istringstream mounts(OvoTest::TempDir::Read("/proc/self/mountinfo"));
      std::string line;
      while (std::getline(mounts, line)) {
         if (line.find(" " + path + " ") != std::string::npos || line.find(" " + path + "/") != std::string::npos) {
            left.push_back("mount: " + line);
         }
      }
   }
   return left;
}

} // namespace OvoCluster
