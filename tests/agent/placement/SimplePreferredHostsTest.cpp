/*
 * Runs a table of placement scenarios through the engine, one after another, inside a single gtest
 * case. Each scenario's setup lambda fills the inventory, the VM groups and the faked execution
 * history held by the fixture; one engine run follows, and its placements, faults and log text are
 * compared with the row. An optional check then looks at what those comparisons leave out, such as
 * the order of unplaced VMs or what remains in a group vector. The fixture is shared by all rows,
 * so it is reset and given the same three hosts before each setup.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "tests/support/placement/FixtureDataSource.h"

namespace {

using Ivex::Inventory::DATASTORE_TYPE_OTHER;
using Ivex::Inventory::DATASTORE_TYPE_PMEM;
using Ivex::Inventory::POWERED_OFF;
using Ivex::Inventory::POWERED_ON;
using OvoTest::SimpleEngineFixture;

// The scenario lambdas reach the fixture through a reference to this class, not to the class that
// TEST_F derives from it. C++ refuses protected access through such a base reference, so the
// members they use have to be public.
class SimplePreferredHostsTest : public SimpleEngineFixture {
public:
   // A persistent-memory VM of the other group, registered on the given hosts.
   void AddPMemVm(const std::string& id, const std::set<std::string>& compatible,
                  const std::set<std::string>& runsOn, const std::vector<std::string>& datastores)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm = AddVm(id, 1, 1, compatible);
      vm->pmemFailoverEnabled = 1;
      for (const auto& host : runsOn) {
         // The key is the host and the value an id for the VM on that host, derived from it: host
         // B gives "vm-B".
         vm->hostMoIds[host] = "vm-" + host;
      }
      // An empty list leaves datastoresInUse as AddVm returned it instead of installing an empty
      // map. The scenario that expects "has no datastores in use" runs on that state.
      if (!datastores.empty()) {
         vm->datastoresInUse = std::make_shared<Ivex::Inventory::Vm::DatastoresInUse>();
         for (const auto& datastore : datastores) {
            (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>(datastore)] = false;
         }
      }
   }
};

// The pre-pass rules (pre-emptible pairs, configured preferred host, PMem
// host) and the Jemt passes, one scenario per case. Hosts: A is the failover
// host and the lightest; the others are heavier.
TEST_F(SimplePreferredHostsTest, PrePassAndJemtPasses)
{
   struct Case {
      const char* name;
      std::function<void(SimplePreferredHostsTest&)> setup;
      // VM id to expected host. "A|B" accepts either host, for cases where the assignment between
      // equal VMs is not fixed; an empty host means the VM stays unplaced.
      std::map<std::string, std::string> placed;
      std::map<std::string, std::string> faults;
      // Pieces of log text that must appear. They follow the engine's wording literally, so
      // spelling and spacing count.
      std::vector<std::string> logged;
      std::vector<std::string> notLogged;
      // Optional: nullptr gives an empty std::function, which the loop tests before calling.
      std::function<void(SimplePreferredHostsTest&, const OvoTest::SimpleEngineOutcome&)> check;
   };
   // Loads are A 0, B 1000 and C 2000, and A is the failover host unless a setup changes it. A
   // result of B or C therefore shows that some rule overrode the normal choice, while A usually
   // means the passes decided.
   const Case cases[] = {
      // Pre-emptible pairs.
      {"one pre-emptible fault per group; later VMs of that group wait",
       [](SimplePreferredHostsTest& f) {
          // The agent VM goes into its own group vector, so its pre-emptible fault does not use up
          // the one allowed for the other group: /agent.cfg and /m1.cfg both get one, /m2.cfg does
          // not.
          f.AddVm("/agent.cfg", 1, 1, {"A"}, &f.info_->agentVms);
          f.AddPartner("/agent.cfg", "/p0.cfg", POWERED_ON);
          // Same size and compatible host as /after.cfg; only the position differs. Standing
          // before /m1.cfg it is placed on A, while /after.cfg, behind the raised fault, ends as
          // insufficient.
          f.AddVm("/first.cfg", 1, 1, {"A"});
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          f.AddPartner("/m1.cfg", "/p1.cfg", POWERED_ON);
          f.AddVm("/m2.cfg", 1, 1, {"A"});
          f.AddPartner("/m2.cfg", "/p2.cfg", POWERED_ON);
          f.AddVm("/after.cfg", 1, 1, {"A"});
       },
       {{"/first.cfg", "A"}, {"/agent.cfg", ""}, {"/m1.cfg", ""}, {"/m2.cfg", ""}, {"/after.cfg", ""}},
       {{"/agent.cfg", "preemptible"},
        {"/m1.cfg", "preemptible"},
        {"/m2.cfg", "insufficient"},
        {"/after.cfg", "insufficient"}},
       {"Raising preemptible fault for vm: /agent.cfg ", "Raising preemptible fault for vm: /m1.cfg "},
       {"Raising preemptible fault for vm: /m2.cfg"},
       [](SimplePreferredHostsTest& f, const OvoTest::SimpleEngineOutcome& outcome) {
          // ASSERT rather than EXPECT, because the indexing below would run past the end of a
          // shorter vector. The agent group's VM comes first, then the other group in the order it
          // was added.
          ASSERT_EQ(4u, outcome.notPlaced.size());
          EXPECT_EQ("/agent.cfg", outcome.notPlaced[0]->GetVm());
          EXPECT_EQ("/m1.cfg", outcome.notPlaced[1]->GetVm());
          EXPECT_EQ("/m2.cfg", outcome.notPlaced[2]->GetVm());
          EXPECT_EQ("/after.cfg", outcome.notPlaced[3]->GetVm());
          // The settled VMs left the group vectors; the placed one stayed.
          EXPECT_TRUE(f.info_->agentVms.empty());
          ASSERT_EQ(1u, f.info_->otherVms.size());
          EXPECT_EQ("/first.cfg", f.info_->otherVms[0]->id);
       }},
      {"the partner's terminations are used up: the passes place the VM",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          f.AddPartner("/m1.cfg", "/p1.cfg", POWERED_ON);
          // Keyed by the partner, whereas noAttempts in the following scenarios is keyed by the
          // monitored VM.
          f.manager_->exhausted = {"/p1.cfg"};
       },
       {{"/m1.cfg", "A"}},
       {{"/m1.cfg", ""}},
       {},
       {"Raising preemptible fault"},
       nullptr},
      {"partner off, no attempt yet: the freed host, compatible or not",
       [](SimplePreferredHostsTest& f) {
          // Only A is compatible, yet B is expected: the host freed by the partner is taken
          // without regard to the compatible set.
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          f.AddPartner("/m1.cfg", "/p1.cfg", POWERED_OFF);
          f.manager_->noAttempts = {"/m1.cfg"};
          f.manager_->terminationHosts = {{"/p1.cfg", "B"}};
       },
       {{"/m1.cfg", "B"}},
       {},
       {"Generating recommendation for monitored VMto use preemptible VM's host; vm: /m1.cfg, host: B"},
       {},
       nullptr},
      {"partner off after a failover attempt: the passes, not the freed host",
       [](SimplePreferredHostsTest& f) {
          // noAttempts stays unset, which marks the VM as already attempted. B is compatible here
          // and still loses to A, so the freed host was not considered.
          f.AddVm("/m1.cfg", 1, 1, {"A", "B"});
          f.AddPartner("/m1.cfg", "/p1.cfg", POWERED_OFF);
          f.manager_->terminationHosts = {{"/p1.cfg", "B"}};
       },
       {{"/m1.cfg", "A"}},
       {},
       {},
       {"Generating recommendation"},
       nullptr},
      {"partner off, no freed host known: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          f.AddPartner("/m1.cfg", "/p1.cfg", POWERED_OFF);
          // No terminationHosts entry is added, so the freed host cannot be found and the fallback
          // message is expected.
          f.manager_->noAttempts = {"/m1.cfg"};
       },
       {{"/m1.cfg", "A"}},
       {},
       {"Fallback to regular SPE workflow for monitoredVm: /m1.cfg"},
       {},
       nullptr},
      {"partner missing from the inventory: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          // Writes the pairing directly, since AddPartner takes a power state for the partner and
          // this scenario needs one that has no VM behind it.
          f.inventory_->preemptiblePartner["/m1.cfg"] = "/gone.cfg";
       },
       {{"/m1.cfg", "A"}},
       {{"/m1.cfg", ""}},
       {},
       {"Raising preemptible fault"},
       nullptr},
      {"monitored without a pair: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/m1.cfg", 1, 1, {"A"});
          f.inventory_->preemptiblePartner["/m1.cfg"] = "";
       },
       {{"/m1.cfg", "A"}},
       {},
       {"Couldn't find the PE pair for vm: /m1.cfg "},
       {},
       nullptr},
      // Configured preferred host and PMem host.
      {"a configured preferred host is honoured",
       [](SimplePreferredHostsTest& f) {
          // A is compatible, lighter and the failover host, so only the configured preference can
          // yield B. The pre-pass settles the VM, which is why it leaves otherVms and its
          // processing line is not logged.
          f.AddVm("/stm.cfg", 1, 1, {"A", "B"})->stmVMFailoverPreferredHostId = std::string("B");
       },
       {{"/stm.cfg", "B"}},
       {},
       {},
       {"SPE: Processing placement for VM /stm.cfg"},
       [](SimplePreferredHostsTest& f, const OvoTest::SimpleEngineOutcome&) { EXPECT_TRUE(f.info_->otherVms.empty()); }},
      {"a preferred host that failed before: the PMem host is next",
       [](SimplePreferredHostsTest& f) {
          // Each rule points to a different host: the configured one to B, the PMem one to C, the
          // passes to A. With B ruled out by an earlier failure, C shows that the PMem rule comes
          // before the passes.
          f.AddPMemVm("/stm.cfg", {"A", "B", "C"}, {"C"}, {});
          f.inventory_->vms["/stm.cfg"]->stmVMFailoverPreferredHostId = std::string("B");
          f.dataSource_->failedHosts["/stm.cfg"] = {"B"};
       },
       {{"/stm.cfg", "C"}},
       {},
       {"Vm /stm.cfg is on host C, hence preferring this host",
        "Recommending preferred host C for placement of vm /stm.cfg"},
       {},
       nullptr},
      {"an incompatible preferred host: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/stm.cfg", 1, 1, {"A"})->stmVMFailoverPreferredHostId = std::string("B");
       },
       {{"/stm.cfg", "A"}},
       {},
       {},
       {},
       nullptr},
      {"PMem VM on two hosts, its PMem datastore on one: that host",
       [](SimplePreferredHostsTest& f) {
          // ds0 has the wrong type and ds1-missing is never added, so ds2 alone counts. Its host C
          // wins although the VM is registered on A and B only.
          f.AddDatastore("ds0", DATASTORE_TYPE_OTHER, {"A"});
          f.AddDatastore("ds2", DATASTORE_TYPE_PMEM, {"C"});
          f.AddPMemVm("/pm.cfg", {"A", "B", "C"}, {"A", "B"}, {"ds0", "ds1-missing", "ds2"});
       },
       {{"/pm.cfg", "C"}},
       {},
       {"Host C has the PMem datastore ds2 for vm /pm.cfg, hence preferring this host",
        "Recommending preferred host C for placement of vm /pm.cfg"},
       {},
       nullptr},
      {"PMem VM registered here but powered off here: the one host it runs on",
       [](SimplePreferredHostsTest& f) {
          // The local registration is not counted because the VM is powered off here. That leaves
          // B as the single host, and the datastores are never looked at.
          f.AddPMemVm("/pm.cfg", {"A", "B"}, {"__localhost__", "B"}, {});
          f.inventory_->vms["/pm.cfg"]->localPowerState = POWERED_OFF;
       },
       {{"/pm.cfg", "B"}},
       {},
       {"Vm /pm.cfg is on host B, hence preferring this host"},
       {"has no datastores in use"},
       nullptr},
      {"PMem datastore on two hosts: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddDatastore("ds2", DATASTORE_TYPE_PMEM, {"B", "C"});
          f.AddPMemVm("/pm.cfg", {"A", "B", "C"}, {"A", "B"}, {"ds2"});
       },
       {{"/pm.cfg", "A"}},
       {},
       {"PMem datastore ds2 is accessible from 2 hosts. Skip preferring hosts"},
       {"Recommending preferred host"},
       nullptr},
      {"PMem VM without datastores: the passes",
       [](SimplePreferredHostsTest& f) { f.AddPMemVm("/pm.cfg", {"A", "B"}, {"A", "B"}, {}); },
       {{"/pm.cfg", "A"}},
       {},
       {"VM /pm.cfg has no datastores in use"},
       {},
       nullptr},
      {"PMem VM without a PMem datastore: the passes",
       [](SimplePreferredHostsTest& f) {
          // ds0 is reachable from C alone, but a single host does not help when the datastore is
          // not of the PMem type.
          f.AddDatastore("ds0", DATASTORE_TYPE_OTHER, {"C"});
          f.AddPMemVm("/pm.cfg", {"A", "C"}, {"B", "C"}, {"ds0"});
       },
       {{"/pm.cfg", "A"}},
       {},
       {"PMem failover enabled Vm /pm.cfg has 2 running hosts and no PMem datastore. Placement will be done by "
        "the SPE algorithm"},
       {},
       nullptr},
      {"a PMem host where the VM failed before: the passes",
       [](SimplePreferredHostsTest& f) {
          f.AddPMemVm("/pm.cfg", {"A", "C"}, {"C"}, {});
          f.dataSource_->failedHosts["/pm.cfg"] = {"C"};
       },
       {{"/pm.cfg", "A"}},
       {},
       {},
       {"Recommending preferred host"},
       nullptr},
      // Jemt VMs.
      {"three Jemt VMs on two failover hosts: one each in pass 1, the third in pass 3",
       [](SimplePreferredHostsTest& f) {
          // Replaces the default of A alone, which the loop sets before calling setup.
          f.dataSource_->failoverHosts = {"A", "B"};
          for (const char* id : {"/j1.cfg", "/j2.cfg", "/j3.cfg"}) {
             f.AddVm(id, 1, 1, {"A", "B"}, &f.info_->jemtVms);
          }
       },
       {{"/j1.cfg", "A|B"}, {"/j2.cfg", "A|B"}, {"/j3.cfg", "A|B"}},
       {},
       {"[jemt-ha] 3 Jemt Vms are to be powered on", "SPE Pass 1: respect host preference and 2 failover hosts",
        "All Vms are placed (3) in pass 3"},
       {"[jemt-ha] SPE Pass 4"},
       [](SimplePreferredHostsTest&, const OvoTest::SimpleEngineOutcome& outcome) {
          EXPECT_NE(outcome.placed.at("/j1.cfg"), outcome.placed.at("/j2.cfg"));
       }},
      {"a host taken in the same call is skipped; the next pass tries again",
       [](SimplePreferredHostsTest& f) {
          // Both VMs fit on A only. /j1.cfg takes it in pass 1, /j2.cfg finds it already
          // recommended and is skipped, and a later pass puts it on A as well.
          f.AddVm("/j1.cfg", 1, 1, {"A"}, &f.info_->jemtVms);
          f.AddVm("/j2.cfg", 1, 1, {"A"}, &f.info_->jemtVms);
       },
       {{"/j1.cfg", "A"}, {"/j2.cfg", "A"}},
       {},
       {"[jemt-ha]: SPE : Host A already recommended for another Jemt VM. Skipping it.",
        "No SPE recommendation is generated for VM /j2.cfg as the compatible hosts for the VM are not part of the "
        "hostlist that Inventory Manager knows.",
        "[jemt-ha] SPE Pass 1:  Total Jemt VMs processed= 1 "},
       {},
       nullptr},
      {"compatible hosts all run Jemt VMs: pass 4 takes the least loaded",
       [](SimplePreferredHostsTest& f) {
          // Every compatible host already runs a Jemt VM, so the earlier passes avoid them all.
          // Pass 4 lifts that limit and picks B, with load 1000 against 2000 for C.
          f.inventory_->jemtHosts = {"B", "C"};
          f.AddVm("/j1.cfg", 1, 1, {"B", "C"}, &f.info_->jemtVms);
       },
       {{"/j1.cfg", "B"}},
       {},
       {"[jemt-ha] : Hosts that have Jemt Vms at the start of SPE : true B , C , ",
        "[jemt-ha] SPE Pass 1: B , C ,  host(s) are not preferred as they have Jemt VMs",
        "[jemt-ha] Pass 3: B , C ,  host(s) are not preferred asthey have Jemt VMs.",
        "[jemt-ha] SPE Pass 4: Use Hosts having Jemt Vms - notPreferredHosts",
        "[jemt-ha] All Vms are placed (1) in pass 4"},
       {},
       nullptr},
      {"a preferred host is honoured though it runs a Jemt VM",
       [](SimplePreferredHostsTest& f) {
          // C is both the heaviest host and one that runs a Jemt VM, so nothing but the preference
          // leads there.
          f.inventory_->jemtHosts = {"C"};
          f.AddVm("/j1.cfg", 1, 1, {"A", "C"}, &f.info_->jemtVms)->stmVMFailoverPreferredHostId = std::string("C");
       },
       {{"/j1.cfg", "C"}},
       {},
       {},
       {"SPE Pass 1: respect host preference"},
       nullptr},
      {"the Jemt pre-pass knows neither pre-emptible pairs nor PMem hosts",
       [](SimplePreferredHostsTest& f) {
          // Built by hand because AddPMemVm has no parameter for the group. The PMem rule would
          // give B and the powered-on partner a pre-emptible fault; A without a fault shows that
          // neither applied.
          Lattix::Ref<Ivex::Inventory::Vm> vm = f.AddVm("/j1.cfg", 1, 1, {"A", "B"}, &f.info_->jemtVms);
          vm->pmemFailoverEnabled = 1;
          vm->hostMoIds["B"] = "vm-b";
          f.AddPartner("/j1.cfg", "/p1.cfg", POWERED_ON);
       },
       {{"/j1.cfg", "A"}},
       {{"/j1.cfg", ""}},
       {},
       {"hence preferring this host", "Raising preemptible fault"},
       nullptr},
      {"with Jemt hosts pass 3 clears no history, pass 4 does",
       [](SimplePreferredHostsTest& f) {
          // A host with a Jemt VM is what makes pass 4 run, even though /j1.cfg cannot use C.
          // Clearing the history there does not place the VM in this run: it still ends as
          // insufficient.
          f.inventory_->jemtHosts = {"C"};
          f.AddVm("/j1.cfg", 1, 1, {"A"}, &f.info_->jemtVms);
          f.dataSource_->failedHosts["/j1.cfg"] = {"A"};
          // Gives the manager a history record to clear. The next scenario leaves this out and
          // expects the "Failed to clear" message instead.
          f.manager_->records = {"/j1.cfg"};
       },
       {{"/j1.cfg", ""}},
       {{"/j1.cfg", "insufficient"}},
       {"[jemt-ha] Cleared history for Jemt vm /j1.cfg as failover failed on all hosts",
        "[jemt-ha] SPE Pass 4 : Not All Jemt Vms are placed (1)  at end of pass 4"},
       {"Cleared history for vm /j1.cfg"},
       [](SimplePreferredHostsTest& f, const OvoTest::SimpleEngineOutcome&) {
          // Comparing the whole vector also proves that the history was cleared once, not in pass
          // 3 and again in pass 4.
          EXPECT_EQ(std::vector<std::string>{"/j1.cfg"}, f.manager_->cleared);
       }},
      {"without Jemt hosts pass 3 clears the history and ends the group",
       [](SimplePreferredHostsTest& f) {
          f.AddVm("/j1.cfg", 1, 1, {"A"}, &f.info_->jemtVms);
          f.dataSource_->failedHosts["/j1.cfg"] = {"A"};
       },
       {{"/j1.cfg", ""}},
       {{"/j1.cfg", "insufficient"}},
       {"Failed to clear execution history for vm /j1.cfg", "[jemt-ha] SPE Pass 3 : Not All Jemt Vms are placed (1)"},
       {"[jemt-ha] SPE Pass 4", "Jemt vm /j1.cfg"},
       nullptr},
      {"an empty Jemt group adds nothing",
       [](SimplePreferredHostsTest& f) { f.AddVm("/a.cfg", 1, 1, {"A"}); },
       {{"/a.cfg", "A"}},
       {},
       {"No Jemt Vms to place"},
       {"[jemt-ha] QuickStats"},
       [](SimplePreferredHostsTest&, const OvoTest::SimpleEngineOutcome& outcome) {
          EXPECT_EQ(1u, outcome.recommended.size());
       }},
   };
   for (const Case& c : cases) {
      // All rows fail at the same source lines, so the scenario name in the trace is what tells
      // them apart.
      SCOPED_TRACE(c.name);
      Reset();
      AddHosts({{"A", 0}, {"B", 1000}, {"C", 2000}});
      // Has to come before setup, which may override it.
      dataSource_->failoverHosts = {"A"};
      c.setup(*this);
      OvoTest::SimpleEngineOutcome outcome = Run();
      OvoTest::ExpectOutcome(outcome, c.placed, c.faults, c.logged, c.notLogged);
      // A failing ASSERT inside a check returns from that lambda only, so the remaining scenarios
      // still run.
      if (c.check) {
         c.check(*this, outcome);
      }
   }
}

} // namespace
