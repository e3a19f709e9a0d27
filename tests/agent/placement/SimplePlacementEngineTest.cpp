/*
 * Checks how the simple placement engine chooses failover hosts: a test describes a small cluster,
 * runs the engine and compares placements, faults and log text. The input sits in shared fixture
 * members: inventory_ holds hosts and VMs, dataSource_ the failover hosts and earlier failures,
 * info_ the request, and manager_ the options and history records. These must be filled before
 * Run(), and the table-driven tests call Reset() before each case so that no state carries over.
 * The engine treats agent, Jemt and other VMs as separate groups and takes each through numbered
 * passes with differing candidate hosts, so many expectations name the pass as well as the host.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/placement/SimplePlacementEngine.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/placement/FixtureDataSource.h"

namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Placement::SimplePlacementEngine;
using Lattix::Ref;

class SimplePlacementEngineTest : public OvoTest::SimpleEngineFixture {
protected:
   // Compares object identity: the tests make sense only if the process-wide service is the very
   // object the fixture holds, because answers are read back from service_.
   bool ServiceInstalled() { return Ivex::Placement::GetPlacementService().Get() == service_.Get(); }
};

// This has to be a macro. GTEST_SKIP() returns from the function it is written in, so inside a
// helper function it would leave only the helper and the test body would run on.
#define REQUIRE_SERVICE()                                                       \
   if (!ServiceInstalled()) {                                                   \
      GTEST_SKIP() << "the process-wide placement service is not settable yet"; \
   }

// Uses plain TEST because MakeHostLoad is called as a static function on a bare Host; neither the
// fixture nor the installed service is needed, so this test is not skipped.
TEST(SimplePlacementHostLoad, LimitsDefaultWhenTheHostReportsNone)
{
   // 4 cores at 2000 MHz give 8000 MHz, and 16384 MB stays 16384. Zero cores give a zero limit,
   // replaced by 100000. In the third row 999999 Hz truncates to 0 MHz before the multiplication
   // by 8 (multiplying first would give 7), and 1048575 bytes is one byte short of 1 MB, so both
   // defaults apply. The last row shows that a limit of 1 MB is kept and not treated as missing.
   struct Case {
      int16_t cores;
      int64_t frequencyHz;
      int64_t memoryBytes;
      int32_t maxCpu;
      int32_t maxMem;
   } cases[] = {
      {4, 2000000000, int64_t(16384) * 1048576, 8000, 16384},
      {0, 2000000000, int64_t(16384) * 1048576, 100000, 16384},
      {8, 999999, 1048575, 100000, 102400},
      {2, 2500000000, 1048576, 5000, 1},
   };
   for (const Case& c : cases) {
      Ref<Host> host(new Host("h"));
      host->numCpuCores = c.cores;
      host->cpuFrequencyHz = c.frequencyHz;
      host->totalMemoryBytes = c.memoryBytes;
      host->cpuLoadMHz = 1000;
      host->memLoadMB = 512;
      host->unreservedCpu = 33;
      host->unreservedMem = 44;
      SimplePlacementEngine::HostLoad load = SimplePlacementEngine::MakeHostLoad(*host);
      EXPECT_EQ(c.maxCpu, load.maxCpuLoadMHz) << c.cores << " " << c.frequencyHz;
      EXPECT_EQ(c.maxMem, load.maxMemLoadMB) << c.memoryBytes;
      // The overall load is the CPU share plus the memory share: 1000 / 8000 + 512 / 16384 =
      // 0.15625 for the first row. It is not capped at 1, since the last row expects 0.2 + 512 =
      // 512.2. The defaults above keep both divisors from being zero.
      EXPECT_DOUBLE_EQ(1000.0 / c.maxCpu + 512.0 / c.maxMem, load.overallLoad);
      // The unreserved figures and the clock are carried over as they are, with no scaling or
      // default, even in the rows where a limit falls back.
      EXPECT_EQ(33, load.unreservedCpuMHz);
      EXPECT_EQ(44, load.unreservedMemBytes);
      EXPECT_EQ(c.frequencyHz, load.cpuFrequencyHz);
   }
}

// The second VM sees the first one's debit and no longer fits the host it took.
TEST_F(SimplePlacementEngineTest, SecondVmOfAPassSeesTheFirstOnesDebits)
{
   REQUIRE_SERVICE();
   // Both VMs reserve 2000 MHz. The idle h1 takes the first and drops from 3000 to 1000 MHz
   // unreserved, so the second must go to h2, although that host began with the higher load.
   inventory_->hosts = {MakeHost("h1", 0, 3000, 8000), MakeHost("h2", 4000, 3000, 8000)};
   dataSource_->failoverHosts = {"h1", "h2"};
   AddVm("/a.cfg", 2000, 1024, {"h1", "h2"});
   AddVm("/b.cfg", 2000, 1024, {"h1", "h2"});
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   // Reading a missing key with operator[] yields an empty string, so an unplaced VM shows up as a
   // plain mismatch.
   EXPECT_EQ("h1", placed["/a.cfg"]);
   EXPECT_EQ("h2", placed["/b.cfg"]);
   EXPECT_TRUE(notPlaced.empty());
   // The run switched to the simple engine.
   EXPECT_TRUE(manager_->SimpleEngineInUse().load());
}

// The debit of a placed VM: load by vCPUs (1 when unset) at the host's clock
// and configured memory, unreserved memory by reservation plus overhead; the
// second VM of the pass goes where the debited figures send it.
TEST_F(SimplePlacementEngineTest, DebitFollowsVcpusMemoryAndOverhead)
{
   REQUIRE_SERVICE();
   // The two VMs of a case are identical, so where the second one lands depends only on what the
   // first one changed on h1.
   struct Case {
      const char* name;
      std::optional<int32_t> numCpu;
      int32_t configuredMemoryMB;
      int64_t memOverheadBytes;
      // h1 starts idle with 2048 MB unreserved; h2's CPU load (of 8000 MHz).
      int64_t h2CpuLoadMHz;
      const char* modifiedLoad;
      const char* secondHost;
   } cases[] = {
      // 2 x 2000 MHz / 8000 + 4096 / 16384 = 0.75, above h2's 0.7.
      {"two vCPUs", 2, 4096, 0, 5600, "0.75", "h2"},
      // 2000 / 8000 + 4096 / 16384 = 0.5, below h2's 0.7.
      {"vCPUs unset count one", std::nullopt, 4096, 0, 5600, "0.5", "h1"},
      // 1024 MB of 2048 MB left: the second still fits on the lighter h1.
      {"no overhead", std::nullopt, 0, 0, 4000, "0.25", "h1"},
      // One byte of overhead: h1 no longer holds the second reservation.
      {"overhead", std::nullopt, 0, 1, 4000, "0.25", "h2"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // All cases run in one test body on the same fixture object, so hosts, VMs and debits of the
      // previous case have to be dropped here.
      Reset();
      // Unreserved CPU is set far above the 10 MHz reservations so that it cannot decide a case.
      // Only the load figures and h1's 2048 MB of unreserved memory do.
      inventory_->hosts = {MakeHost("h1", 0, 90000, 2048), MakeHost("h2", c.h2CpuLoadMHz, 90000, 90000)};
      dataSource_->failoverHosts = {"h1", "h2"};
      for (const char* id : {"/a.cfg", "/b.cfg"}) {
         Ref<Vm> vm = AddVm(id, 10, 1024, {"h1", "h2"});
         vm->numCpu = c.numCpu;
         vm->configuredMemoryMB = c.configuredMemoryMB;
         // The overhead counts in bytes: after the first VM, h1 has 2048 MB - 1024 MB - 1 byte
         // left, one byte less than the second VM's 1024 MB reservation. Rounding the debit to
         // whole megabytes would hide this.
         vm->memOvrd = c.memOverheadBytes;
      }
      OvoTest::SimpleEngineOutcome outcome = Run();
      EXPECT_EQ("h1", outcome.placed["/a.cfg"]);
      EXPECT_EQ(c.secondHost, outcome.placed["/b.cfg"]);
      // The closing bracket is part of the searched text, so the logged load must end there: 0.5
      // would not match 0.51. This also pins the number format of the message.
      EXPECT_NE(std::string::npos,
                outcome.log.find(std::string("SPE recommendation for VM /a.cfg is host h1 (Modified overallLoad for "
                                             "the host is ") +
                                 c.modifiedLoad + ")"))
         << outcome.log;
   }
}

// No fitting host: the least-loaded candidate; only unknown hosts: not placed.
TEST_F(SimplePlacementEngineTest, LeastLoadedFallbackAndUnknownHosts)
{
   REQUIRE_SERVICE();
   // Neither host has 5000 MHz or 4096 MB unreserved, so /big.cfg fits nowhere. It is still
   // placed, on h2, whose CPU load of 2000 MHz is below h1's 6000. A reservation that does not fit
   // ranks hosts lower but does not rule out placement.
   inventory_->hosts = {MakeHost("h1", 6000, 100, 100), MakeHost("h2", 2000, 100, 100)};
   dataSource_->failoverHosts = {"h1", "h2"};
   AddVm("/big.cfg", 5000, 4096, {"h1", "h2"});
   AddVm("/lost.cfg", 10, 10, {"gone1", "gone2"});
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_EQ("h2", placed["/big.cfg"]);
   // Must be an ASSERT: the next line dereferences the entry, and operator[] on a missing key
   // would insert an empty Ref.
   ASSERT_EQ(1u, notPlaced.count("/lost.cfg"));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(notPlaced["/lost.cfg"]->GetFault()));
   EXPECT_EQ(0u, placed.count("/lost.cfg"));
}

// Candidates the inventory does not know are skipped with a warning; with
// none left the VM is not placed.
TEST_F(SimplePlacementEngineTest, UnknownCandidateHostsAreWarnedAbout)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("h1", 0, 9000, 9000)};
   // gone1 is listed as a failover host as well as a compatible one, so being on both lists does
   // not help a host that the inventory lacks.
   dataSource_->failoverHosts = {"h1", "gone1"};
   AddVm("/some.cfg", 1, 1, {"gone1", "h1"});
   AddVm("/lost.cfg", 1, 1, {"gone1"});
   OvoTest::SimpleEngineOutcome outcome = Run();
   // In the two maps an empty host means not placed and an empty fault means none reported. The
   // next list holds text the log must contain, the last one text it must not. Messages are
   // compared as spelled, so a wording change in the engine needs the same change here.
   OvoTest::ExpectOutcome(
      outcome, {{"/some.cfg", "h1"}, {"/lost.cfg", ""}}, {{"/some.cfg", ""}, {"/lost.cfg", "insufficient"}},
      {"SPE: VM /some.cfg has host gone1 in it's compat map which isnot known to the Inventory Manager.",
       "SPE: VM /lost.cfg has host gone1 in it's compat map which isnot known to the Inventory Manager.",
       "No SPE recommendation is generated for VM /lost.cfg as the compatible hosts for the VM are not part of the "
       "hostlist that Inventory Manager knows."},
      {"No SPE recommendation is generated for VM /some.cfg"});
}

// Without failover hosts pass 1 is skipped; pass 3 still places on any compatible host.
TEST_F(SimplePlacementEngineTest, NoFailoverHostsPlacesInTheLastPass)
{
   REQUIRE_SERVICE();
   // dataSource_->failoverHosts is deliberately left unset; that alone is what turns pass 1 off.
   inventory_->hosts = {MakeHost("h1", 0, 9000, 9000)};
   AddVm("/a.cfg", 100, 100, {"h1"});
   OvoTest::SimpleEngineOutcome outcome = Run();
   EXPECT_EQ("h1", outcome.placed["/a.cfg"]);
   EXPECT_TRUE(outcome.notPlaced.empty());
   // The placement on h1 would look the same from either pass, so the log is what proves which one
   // made it.
   EXPECT_EQ(std::string::npos, outcome.log.find("Pass 1: respect host preference"));
   EXPECT_NE(std::string::npos, outcome.log.find("All Vms are placed (1) in pass 3"));
}

// An empty request still completes and reports the request's own unplaced VMs.
TEST_F(SimplePlacementEngineTest, EmptyRequestCompletesWithItsOwnNotPlacedVms)
{
   REQUIRE_SERVICE();
   Ref<Ivex::NotPlacedVmInfo> given(Ivex::NotPlacedVmInfo::Create());
   given->SetVm("/given.cfg");
   given->SetVmStatus("VmCannotPlace");
   // No VM is added to the request, so this entry is the only thing the run can report.
   info_->notPlacedVms.push_back(given);
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_TRUE(placed.empty());
   // An update must arrive even with nothing to place, and its recommendation stays unset.
   EXPECT_FALSE(service_->updates[0]->IsSetRecommendation());
   // Compares pointers: the caller's own object has to come back, not a new one with equal
   // content.
   EXPECT_EQ(given.Get(), notPlaced["/given.cfg"].Get());
}

// Preferred hosts and Jemt VMs.
TEST_F(SimplePlacementEngineTest, PrePassAndJemtRules)
{
   REQUIRE_SERVICE();
   // B carries a small load, so A wins whenever both are open to a VM. J is as idle as A but is
   // not among the failover hosts below.
   inventory_->hosts = {MakeHost("A", 0, 90000, 90000), MakeHost("B", 100, 90000, 90000),
                        MakeHost("J", 0, 90000, 90000)};
   dataSource_->failoverHosts = {"A", "B"};
   // A configured preferred host that failed before is ignored.
   AddVm("/stm.cfg", 1, 1, {"A", "B"})->stmVMFailoverPreferredHostId = std::string("B");
   // With B ruled out by its history, both as preferred host and as ordinary candidate, only A
   // remains for /stm.cfg.
   dataSource_->failedHosts["/stm.cfg"] = {"B"};
   // Jemt VMs: one per host in pass 1, the third later; a preferred Jemt host is honoured.
   inventory_->jemtHosts = {"J"};
   for (const char* id : {"/j1.cfg", "/j2.cfg", "/j3.cfg"}) {
      AddVm(id, 1, 1, {"A", "B"}, &info_->jemtVms);
   }
   // J is no failover host and already runs a Jemt VM, while A is compatible and idle. Only the
   // configured preference can bring this VM to J.
   AddVm("/jp.cfg", 1, 1, {"A", "J"}, &info_->jemtVms)->stmVMFailoverPreferredHostId = std::string("J");
   AddVm("/jonly.cfg", 1, 1, {"J"}, &info_->jemtVms);

   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);

   EXPECT_EQ("A", placed["/stm.cfg"]);
   EXPECT_EQ("J", placed["/jp.cfg"]);
   // Only host J is compatible and it ran a Jemt VM at the start: pass 4.
   EXPECT_EQ("J", placed["/jonly.cfg"]);
   // Compared as a set because the rule under test is one Jemt VM per host, not which of the two
   // gets A.
   std::set<std::string> firstTwo = {placed["/j1.cfg"], placed["/j2.cfg"]};
   EXPECT_EQ((std::set<std::string>{"A", "B"}), firstTwo);
   // By now A and B each hold a Jemt VM, so the third has to share. J is not on its compatible
   // list and must not appear.
   EXPECT_TRUE(placed["/j3.cfg"] == "A" || placed["/j3.cfg"] == "B");
}

// Two monitored VMs whose partners run: the first raises the pre-emptible
// fault, the second waits with a plain fault; the agent group keeps its own.
TEST_F(SimplePlacementEngineTest, OnePreemptibleFaultPerGroup)
{
   REQUIRE_SERVICE();
   // No termination record yet: the handler may still terminate each partner.
   ASSERT_TRUE(manager_->CanRetryTermination("/p1.cfg"));
   // One idle host with ample capacity: nothing but the running partners can keep these VMs from
   // being placed.
   inventory_->hosts = {MakeHost("A", 0, 90000, 90000)};
   dataSource_->failoverHosts = {"A"};
   AddVm("/m1.cfg", 1, 1, {"A"});
   AddVm("/m2.cfg", 1, 1, {"A"});
   AddVm("/agent.cfg", 1, 1, {"A"}, &info_->agentVms);
   for (const char* partner : {"/p1.cfg", "/p2.cfg", "/p3.cfg"}) {
      Ref<Vm> vm(new Vm(partner));
      vm->powerState = Ivex::Inventory::POWERED_ON;
      inventory_->vms[partner] = vm;
   }
   // Maps each waiting VM to its running partner. /m1.cfg and /m2.cfg belong to the same group and
   // compete for its single pre-emptible fault; /agent.cfg is in another group.
   inventory_->preemptiblePartner = {{"/m1.cfg", "/p1.cfg"}, {"/m2.cfg", "/p2.cfg"}, {"/agent.cfg", "/p3.cfg"}};
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   for (const char* raised : {"/agent.cfg", "/m1.cfg"}) {
      ASSERT_EQ(1u, notPlaced.count(raised)) << raised;
      EXPECT_EQ("HA preemptible VM present", notPlaced[raised]->GetFault()->GetMessage()) << raised;
   }
   ASSERT_EQ(1u, notPlaced.count("/m2.cfg"));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(notPlaced["/m2.cfg"]->GetFault()));
   // The empty message is what tells the plain fault from the pre-emptible one.
   EXPECT_EQ("", notPlaced["/m2.cfg"]->GetFault()->GetMessage());
   EXPECT_TRUE(placed.empty());
}

// Every compatible host failed before: no candidate in the last pass, the
// history is cleared (here: no record to clear) and the VM waits for the next
// run; pass 2 stays off without the multi-fault-domain option.
TEST_F(SimplePlacementEngineTest, AllCompatibleHostsFailedBefore)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("h1", 0, 9000, 9000), MakeHost("h2", 0, 9000, 9000)};
   // Only h1 is a failover host, so h2 is first considered in pass 3. Both hosts are in the VM's
   // history, which leaves each pass without a candidate.
   dataSource_->failoverHosts = {"h1"};
   AddVm("/a.cfg", 1, 1, {"h1", "h2"});
   dataSource_->failedHosts["/a.cfg"] = {"h1", "h2"};
   OvoTest::SimpleEngineOutcome outcome = Run();
   EXPECT_TRUE(outcome.placed.empty());
   // The VM goes through more than one pass but must be reported once.
   ASSERT_EQ(1u, outcome.notPlaced.size());
   EXPECT_EQ("insufficient", outcome.FaultOf("/a.cfg"));
   EXPECT_EQ("VmFailover", outcome.notPlaced[0]->GetPlacementType());
   const std::string& text = outcome.log;
   // manager_->records has no entry for this VM, so clearing fails and only the log line shows
   // that it was tried.
   EXPECT_NE(std::string::npos, text.find("Failed to clear execution history for vm /a.cfg"));
   EXPECT_NE(std::string::npos, text.find("Pass 3: use all compatible hosts - notPreferredHosts"));
   EXPECT_EQ(std::string::npos, text.find("Pass 2: respect fault domain hosts"));
}

// The pass sequence of one group, case by case: which hosts are candidates in
// which pass, and what the group reports.
TEST_F(SimplePlacementEngineTest, PassesAndCandidates)
{
   REQUIRE_SERVICE();
   // setup fills a freshly reset fixture. In placed, an empty host means not placed; in faults, an
   // empty string means no fault. check is optional and sees the fixture after the run.
   struct Case {
      const char* name;
      std::function<void(OvoTest::SimpleEngineFixture&)> setup;
      std::map<std::string, std::string> placed;
      std::map<std::string, std::string> faults;
      std::vector<std::string> logged;
      std::vector<std::string> notLogged;
      std::function<void(OvoTest::SimpleEngineFixture&, const OvoTest::SimpleEngineOutcome&)> check;
   };
   const Case cases[] = {
      {"only compatible hosts are candidates",
       [](OvoTest::SimpleEngineFixture& f) {
          // h1 is idle but compatible with neither VM, so it must stay unused. /b.cfg may choose
          // and takes the idle h3 over h2 with its load of 4000 MHz.
          f.AddHosts({{"h1", 0}, {"h2", 4000}, {"h3", 0}});
          f.dataSource_->failoverHosts = {"h1", "h2", "h3"};
          f.AddVm("/a.cfg", 1, 1, {"h2"});
          f.AddVm("/b.cfg", 1, 1, {"h2", "h3"});
       },
       {{"/a.cfg", "h2"}, {"/b.cfg", "h3"}},
       {},
       {"SPE: VM /a.cfg has 1 compatible hosts", "All VMs (2) are processed in pass 1"},
       {},
       nullptr},
      {"pass 1 keeps to the failover hosts though another host is lighter",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 4000}, {"h2", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h1", "h2"});
       },
       {{"/a.cfg", "h1"}},
       {},
       {"Pass 1: respect host preference and 1 failover hosts", "All VMs (1) are processed in pass 1"},
       {"Pass 3: use all compatible hosts"},
       nullptr},
      {"an incompatible failover host: pass 3 takes any compatible host",
       [](OvoTest::SimpleEngineFixture& f) {
          // Pass 1 has no candidate because h1 is not compatible. The empty fault expected for
          // /a.cfg shows that missing out in pass 1 leaves no fault behind once pass 3 succeeds.
          f.AddHosts({{"h1", 0}, {"h2", 4000}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h2"});
       },
       {{"/a.cfg", "h2"}},
       {{"/a.cfg", ""}},
       {"All Vms are placed (1) in pass 3"},
       {},
       nullptr},
      {"a host where the VM failed before is avoided",
       [](OvoTest::SimpleEngineFixture& f) {
          // h1 is lighter and would win without the history entry.
          f.AddHosts({{"h1", 0}, {"h2", 4000}});
          f.dataSource_->failoverHosts = {"h1", "h2"};
          f.AddVm("/a.cfg", 1, 1, {"h1", "h2"});
          f.dataSource_->failedHosts["/a.cfg"] = {"h1"};
       },
       {{"/a.cfg", "h2"}},
       {},
       {},
       {},
       nullptr},
      {"a fitting host beats a lighter one that cannot hold the reservations",
       [](OvoTest::SimpleEngineFixture& f) {
          // h2 is idle but has only 100 MHz and 100 MB unreserved, against a reservation of 2000
          // and 2048. Fit is weighed before load, so h1 wins despite 6000 MHz of load.
          f.inventory_->hosts = {f.MakeHost("h1", 6000, 3000, 3000), f.MakeHost("h2", 0, 100, 100)};
          f.dataSource_->failoverHosts = {"h1", "h2"};
          f.AddVm("/a.cfg", 2000, 2048, {"h1", "h2"});
       },
       {{"/a.cfg", "h1"}},
       {},
       {},
       {},
       nullptr},
      {"placement key and VM id differ: compatibility by id, history and answer by key",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 4000}});
          f.dataSource_->failoverHosts = {"h1", "h2"};
          f.AddVm("/sec.cfg", 1, 1, {"h1", "h2"});
          // The restart type is looked up by placement key, so the entry under the VM id is
          // replaced by one under /prim.cfg. The compatible hosts stay under /sec.cfg.
          f.info_->types.erase("/sec.cfg");
          f.info_->types["/prim.cfg"] = "FtRestartSecondary";
          f.service_->keys["/sec.cfg"] = "/prim.cfg";
          // The failure is recorded under the key. An engine that looked up the history by VM id
          // would miss it and choose the idle h1.
          f.dataSource_->failedHosts["/prim.cfg"] = {"h1"};
       },
       {{"/prim.cfg", "h2"}, {"/sec.cfg", ""}},
       {},
       {},
       {},
       nullptr},
      {"without the multi-fault-domain option pass 2 is skipped",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 0}, {"h3", 4000}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h2", "h3"});
          // The fault-domain host is the heavier one, so the choice of h2 shows that this list had
          // no influence.
          f.inventory_->faultDomainHosts["/a.cfg"] = {"h3"};
       },
       {{"/a.cfg", "h2"}},
       {},
       {"Pass 3: use all compatible hosts - notPreferredHosts"},
       {"Pass 2: respect fault domain hosts"},
       nullptr},
      {"with the option pass 2 prefers the fault-domain hosts",
       [](OvoTest::SimpleEngineFixture& f) {
          f.manager_->config.enableMultiFdSupport = true;
          f.AddHosts({{"h1", 0}, {"h2", 0}, {"h3", 4000}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h1", "h2", "h3"});
          // h1 is the only failover host and has failed before, so pass 1 places nothing and pass
          // 2 is reached.
          f.dataSource_->failedHosts["/a.cfg"] = {"h1"};
          // h4 is neither in the inventory nor compatible, and the log names h3 alone. h3 then
          // wins over the idle h2 because pass 2 looks at fault-domain hosts only.
          f.inventory_->faultDomainHosts["/a.cfg"] = {"h3", "h4"};
       },
       {{"/a.cfg", "h3"}},
       {},
       {"Pass 2: respect fault domain hosts", "PreferredFdHost for Lodex fault domain : h3",
        "All Vms are placed (1) in pass 2"},
       {"Pass 3: use all compatible hosts"},
       nullptr},
      {"pass 2 names the local host by the inventory's key",
       [](OvoTest::SimpleEngineFixture& f) {
          f.manager_->config.enableMultiFdSupport = true;
          // The cluster calls this host host-self while the inventory lists it as __localhost__.
          // The fault-domain list uses the first name, so the engine has to translate before it
          // can match the candidate; otherwise the idle h2 would win in pass 3.
          f.cluster_->hostId = "host-self";
          f.AddHosts({{"__localhost__", 4000}, {"h2", 0}});
          f.AddVm("/a.cfg", 1, 1, {"__localhost__", "h2"});
          f.inventory_->faultDomainHosts["/a.cfg"] = {"host-self"};
       },
       {{"/a.cfg", "__localhost__"}},
       {},
       {"PreferredFdHost for Lodex fault domain : host-self", "All Vms are placed (1) in pass 2"},
       {"Pass 1: respect host preference"},
       nullptr},
      {"every compatible host failed before: history cleared, placed in the next run",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h1", "h2"});
          f.dataSource_->failedHosts["/a.cfg"] = {"h1", "h2"};
          // Names the VMs that have a history record to clear; with this entry the clearing
          // succeeds, unlike in AllCompatibleHostsFailedBefore.
          f.manager_->records = {"/a.cfg"};
          OvoTest::FixtureDataSource* source = f.dataSource_.Get();
          // Clearing also removes the failed hosts from the data source, so that the second run
          // below finds candidates. The lambda holds a plain pointer and must not be called after
          // dataSource_ is gone.
          f.manager_->onClear = [source](const std::string& vm) { source->failedHosts.erase(vm); };
       },
       {{"/a.cfg", ""}},
       {{"/a.cfg", "insufficient"}},
       {"Cleared history for vm /a.cfg as failover failed on all hosts"},
       {"Failed to clear execution history"},
       [](OvoTest::SimpleEngineFixture& f, const OvoTest::SimpleEngineOutcome&) {
          EXPECT_EQ(std::vector<std::string>{"/a.cfg"}, f.manager_->cleared);
          // The request's vectors lost nothing: the VM was not settled by a pre-pass.
          OvoTest::SimpleEngineOutcome next = f.Run();
          // With the history gone, h1 is a candidate again and, as the failover host, is taken in
          // pass 1.
          EXPECT_EQ("h1", next.placed["/a.cfg"]);
          EXPECT_TRUE(next.notPlaced.empty());
       }},
      {"an FT secondary's history is cleared under its placement key",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/sec.cfg", 1, 1, {"h1", "h2"});
          f.info_->types.erase("/sec.cfg");
          f.info_->types["/prim.cfg"] = "FtRestartSecondary";
          f.service_->keys["/sec.cfg"] = "/prim.cfg";
          f.dataSource_->failedHosts["/prim.cfg"] = {"h1", "h2"};
          // History and record both exist only under the key, so clearing by VM id would find
          // nothing and log a failure.
          f.manager_->records = {"/prim.cfg"};
       },
       {{"/prim.cfg", ""}},
       {{"/prim.cfg", "insufficient"}},
       {"Cleared history for vm /prim.cfg as failover failed on all hosts"},
       {"Failed to clear execution history"},
       [](OvoTest::SimpleEngineFixture& f, const OvoTest::SimpleEngineOutcome&) {
          EXPECT_EQ(std::vector<std::string>{"/prim.cfg"}, f.manager_->cleared);
       }},
      {"a VM without compatible hosts is not placed and clears no history",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {});
          // Makes sure the VM has no entry at all, which must count as zero compatible hosts.
          f.info_->compatibleHosts.erase("/a.cfg");
       },
       {{"/a.cfg", ""}},
       {{"/a.cfg", "insufficient"}},
       {"SPE: VM /a.cfg has 0 compatible hosts"},
       {"Cleared history", "Failed to clear"},
       [](OvoTest::SimpleEngineFixture& f, const OvoTest::SimpleEngineOutcome&) {
          // Having no compatible host is not the same as having failed on all of them: there is
          // nothing to forget, so clearing must not even be tried.
          EXPECT_TRUE(f.manager_->cleared.empty());
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reset();
      // Must come after Reset(), which would otherwise wipe the case's own setup.
      c.setup(*this);
      OvoTest::SimpleEngineOutcome outcome = Run();
      OvoTest::ExpectOutcome(outcome, c.placed, c.faults, c.logged, c.notLogged);
      // Cases without extra checks pass nullptr, and calling an empty std::function throws.
      if (c.check) {
         c.check(*this, outcome);
      }
   }
}

// Each group builds its own load table: the agent VM's debit on h1 does not
// push the other VM off it.
TEST_F(SimplePlacementEngineTest, GroupsDoNotShareDebits)
{
   REQUIRE_SERVICE();
   // h1 can hold one 2000 MHz reservation out of 3000. With a shared table the agent VM would
   // leave 1000 MHz there and push the Jemt VM to h2.
   inventory_->hosts = {MakeHost("h1", 0, 3000, 8000), MakeHost("h2", 1000, 3000, 8000)};
   dataSource_->failoverHosts = {"h1", "h2"};
   AddVm("/agent.cfg", 2000, 1024, {"h1", "h2"}, &info_->agentVms);
   AddVm("/jemt.cfg", 2000, 1024, {"h1", "h2"}, &info_->jemtVms);
   AddVm("/a.cfg", 2000, 1024, {"h1", "h2"});
   // Within one group the same VM would go to h2.
   AddVm("/b.cfg", 2000, 1024, {"h1", "h2"});
   OvoTest::SimpleEngineOutcome outcome = Run();
   // Stops the test here if entries are missing, because recommended is indexed below.
   ASSERT_EQ(4u, outcome.recommended.size());
   EXPECT_EQ("h1", outcome.placed["/agent.cfg"]);
   EXPECT_EQ("h1", outcome.placed["/jemt.cfg"]);
   EXPECT_EQ("h1", outcome.placed["/a.cfg"]);
   // /a.cfg and /b.cfg are in the same group, so here the debit does count and h1 is too small for
   // the second.
   EXPECT_EQ("h2", outcome.placed["/b.cfg"]);
   // The answer lists the groups in order: agent, Jemt, other VMs.
   EXPECT_EQ("/agent.cfg", outcome.recommended[0].first);
   EXPECT_EQ("/jemt.cfg", outcome.recommended[1].first);
   EXPECT_TRUE(outcome.notPlaced.empty());
}

// A framework exception while hosts are chosen: the error line, the group's
// recommendations gone (pre-pass and earlier passes too), InvalidState for the
// VMs of that call, and the group goes on with its next pass.
TEST_F(SimplePlacementEngineTest, ExceptionWhileChoosingHosts)
{
   REQUIRE_SERVICE();
   // recommendations and notPlaced count list entries, while placed and faults are looked up by
   // VM.
   struct Case {
      const char* name;
      std::function<void(OvoTest::SimpleEngineFixture&)> setup;
      std::map<std::string, std::string> placed;
      std::map<std::string, std::string> faults;
      size_t recommendations;
      size_t notPlaced;
   };
   // Key lookups of one VM: the group's key set (1), the pre-pass (2), then one per ChooseHosts call.
   const Case cases[] = {
      {"in the last pass",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/agent.cfg", 1, 1, {"h1"}, &f.info_->agentVms);
          f.AddVm("/stm.cfg", 1, 1, {"h1", "h2"})->stmVMFailoverPreferredHostId = std::string("h2");
          f.AddVm("/a.cfg", 1, 1, {"h1"});
          f.AddVm("/b.cfg", 1, 1, {"h2"});
          // Pass 2 is off without the multi-fault-domain option, so lookup 3 belongs to pass 1 and
          // lookup 4 to pass 3. By then /stm.cfg was settled in the pre-pass and /a.cfg in pass 1.
          // Both lose their recommendation and get no fault, while /b.cfg gets InvalidState. The
          // agent group is untouched, which leaves one recommendation and one unplaced VM.
          f.service_->throwOnCall["/b.cfg"] = 4;
       },
       {{"/agent.cfg", "h1"}, {"/stm.cfg", ""}, {"/a.cfg", ""}, {"/b.cfg", ""}},
       {{"/b.cfg", "invalid"}, {"/a.cfg", ""}, {"/stm.cfg", ""}},
       1,
       1},
      {"in pass 1: pass 3 places the VMs of that call",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/a.cfg", 1, 1, {"h1"});
          f.AddVm("/b.cfg", 1, 1, {"h1"});
          // Lookup 3 is the pass 1 call, which handles both VMs. The exception drops any choice
          // already made for /a.cfg, and pass 3 then places the two again, with no fault
          // remaining.
          f.service_->throwOnCall["/b.cfg"] = 3;
       },
       {{"/a.cfg", "h1"}, {"/b.cfg", "h1"}},
       {},
       2,
       0},
      {"a VM left unplaced earlier in the call enters the next pass once",
       [](OvoTest::SimpleEngineFixture& f) {
          f.AddHosts({{"h1", 0}, {"h2", 0}});
          f.dataSource_->failoverHosts = {"h1"};
          f.AddVm("/x.cfg", 1, 1, {"h2"});
          f.AddVm("/y.cfg", 1, 1, {"h1"});
          // /x.cfg is compatible with h2 only, so pass 1 has already left it over when /y.cfg
          // throws. It is then both a leftover and a VM of the failed call, and must still be
          // carried on only once.
          f.service_->throwOnCall["/y.cfg"] = 3;
       },
       {{"/x.cfg", "h2"}, {"/y.cfg", "h1"}},
       {},
       2,
       0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reset();
      c.setup(*this);
      OvoTest::SimpleEngineOutcome outcome = Run();
      OvoTest::ExpectOutcome(outcome, c.placed, c.faults, {"SPE algorithm throws exception key lookup broke for "},
                             {});
      // The sizes catch a VM that is listed twice, which a lookup by VM id could miss.
      EXPECT_EQ(c.recommendations, outcome.recommended.size());
      EXPECT_EQ(c.notPlaced, outcome.notPlaced.size());
   }
}

} // namespace
