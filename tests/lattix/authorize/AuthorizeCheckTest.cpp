#include "lattix/authorize/AuthorizeCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lattix/authorize/AuthorizeSessionObject.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/FakeSessionServices.h"
#include "tests/support/CapturedLog.h"

using namespace Lattix::Authorize;
using Lattix::Ref;

namespace {

const int32_t kViewBit = 1;
const int32_t kPowerBit = 2;  // must also be held on the parent
const int32_t kReadBit = 3;

struct Entity : AuthEntity {
   Entity(const std::string& entityId, bool root = false) : id(entityId), root(root) {}
   std::string GetId() const override { return id; }
   bool IsRoot() const override { return root; }
   std::string id;
   bool root;
};

class FakeEntityProvider : public EntityProvider, public Lattix::ObjectImpl {
public:
   std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> parents;
   std::vector<std::string> refusals;

   void FillLineage(std::vector<EntityLineage>& lineages) override
   {
      for (EntityLineage& lineage : lineages) {
         lineage.primaryParents = parents[lineage.entityId].first;
         lineage.secondaryParents = parents[lineage.entityId].second;
      }
   }
   void ReportRefusal(const std::string& userName, const AuthEntity& entity,
                      const std::string& privilegeId) override
   {
      refusals.push_back(userName + " " + entity.GetId() + " " + privilegeId);
   }
};

Role MakeRole(int32_t id, std::vector<int32_t> bits)
{
   Role role{id, PrivSet()};
   for (int32_t bit : bits) {
      role.privileges.Set(bit);
   }
   return role;
}

class AuthorizeCheckTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      PrivilegeTable& table = manager->GetPrivilegeTable();
      table.AddPrivilege({"System.View", kViewBit, false});
      table.AddPrivilege({"VM.Power", kPowerBit, true});
      table.AddPrivilege({"System.Read", kReadBit, false});
      table.AddRole(MakeRole(10, {kViewBit, kPowerBit}));
      table.AddRole(MakeRole(11, {kReadBit}));
      manager->SetService(provider.Get());
      provider->parents = {
         {"folder", {{"root"}, {}}},
         {"vm", {{"folder", "root"}, {}}},
         {"vm2", {{"emptyFolder", "folder"}, {}}},
         {"rootChild", {{"root"}, {}}},
         {"vmOwn", {{"root"}, {}}},
         {"host", {{"readFolder"}, {"cluster"}}},
      };
      SetAuthorizeManager(manager.Get());
      SetEntityProvider(provider.Get());
   }
   void TearDown() override { ClearAuthorizeSlots(); }

   Ref<EntityAccess> Access(std::vector<int32_t> roleIds)
   {
      std::vector<const Role*> roles;
      for (int32_t id : roleIds) {
         roles.push_back(&manager->GetPrivilegeTable().roles.at(id));
      }
      return new EntityAccess(roles);
   }

   Ref<UserPermissionData> Alice(size_t cacheLimit = 0)
   {
      Ref<UserPermissionData> alice(new UserPermissionData("alice", cacheLimit));
      alice->SetPermission("folder", Access({10}).Get(), Access({10}).Get());
      alice->SetPermission("root", Access({11}).Get(), Access({}).Get());
      alice->SetPermission("root2", Access({10}).Get(), Access({}).Get());
      alice->SetPermission("emptyFolder", Access({}).Get(), Access({}).Get());
      alice->SetPermission("vmOwn", Access({10}).Get(), Access({}).Get());
      alice->SetPermission("readFolder", Access({}).Get(), Access({11}).Get());
      alice->SetPermission("cluster", Access({}).Get(), Access({10}).Get());
      return alice;
   }

   Ref<AuthorizeManager> manager{new AuthorizeManager};
   Ref<FakeEntityProvider> provider{new FakeEntityProvider};
};

TEST_F(AuthorizeCheckTest, DecisionFollowsRolesAndLineage)
{
   struct Case {
      const char* label;
      bool withUser;
      const char* entity;
      bool root;
      const char* privilege;
      bool skipParent;
      bool expected;
   };
   const Case cases[] = {
      {"anonymous without user data", false, "vm", false, "System.Anonymous", false, true},
      {"no user data", false, "vm", false, "System.View", false, false},
      {"propagating role on the parent", true, "vm", false, "System.View", false, true},
      {"entity-only role on the parent", true, "rootChild", false, "System.Read", false, false},
      {"parent without roles passed over", true, "vm2", false, "System.View", false, true},
      {"secondary parent merged in", true, "host", false, "System.View", false, true},
      {"primary parent kept in the merge", true, "host", false, "System.Read", false, true},
      {"on-parent held on entity and parent", true, "vm", false, "VM.Power", false, true},
      {"on-parent not held on the parent", true, "vmOwn", false, "VM.Power", false, false},
      {"on-parent with skip-parent", true, "vmOwn", false, "VM.Power", true, true},
      {"on-parent on a root", true, "root2", true, "VM.Power", false, true},
      {"entity without parents or permission", true, "orphan", false, "System.View", false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Ref<UserPermissionData> user = c.withUser ? Alice() : nullptr;
      Entity entity(c.entity, c.root);
      EXPECT_EQ(c.expected, CheckEntityPrivByUD(manager.Get(), user.Get(), entity, c.privilege,
                                                c.skipParent, false, nullptr));
   }
}

TEST_F(AuthorizeCheckTest, UnknownPrivilegeThrows)
{
   Ref<UserPermissionData> alice = Alice();
   try {
      CheckEntityPrivByUD(manager.Get(), alice.Get(), Entity("vm"), "No.Such", false, false, nullptr);
      FAIL() << "no exception";
   } catch (const AuthPrivilegeNotFoundException& e) {
      EXPECT_STREQ("Authorize Exception", e.what());
      EXPECT_EQ("No.Such", e.GetPrivilege());
   }
}

TEST_F(AuthorizeCheckTest, CacheLimitEvictsOtherEntry)
{
   Ref<UserPermissionData> alice = Alice(1);
   Ref<EntityAccess> cached;
   EXPECT_TRUE(CheckEntityPrivByUD(manager.Get(), alice.Get(), Entity("vm"), "System.View", false,
                                   false, nullptr));
   EXPECT_TRUE(alice->GetCachedAccess("vm", cached));
   EXPECT_TRUE(CheckEntityPrivByUD(manager.Get(), alice.Get(), Entity("vm2"), "System.View", false,
                                   false, nullptr));
   EXPECT_EQ(1u, alice->GetCacheSize());
   EXPECT_TRUE(alice->GetCachedAccess("vm2", cached));
   EXPECT_FALSE(alice->GetCachedAccess("vm", cached));
}

TEST_F(AuthorizeCheckTest, AuditedRefusalAndNullSession)
{
   OvoTest::CapturedLog log;
   Ref<UserPermissionData> alice = Alice();
   EXPECT_FALSE(CheckEntityPrivByUD(manager.Get(), alice.Get(), Entity("rootChild"), "System.Read",
                                    false, true, nullptr));
   ASSERT_EQ(1u, provider->refusals.size());
   EXPECT_EQ("alice rootChild System.Read", provider->refusals[0]);
   EXPECT_NE(std::string::npos,
             log.Text().find("Privilege check for entity rootChild, privilege System.Read made on "
                             "null session. Backtrace "));
   // Without a session only "System.Anonymous" passes.
   EXPECT_TRUE(HasPrivilege(manager.Get(), nullptr, Entity("vm"), "System.Anonymous"));
   EXPECT_FALSE(HasPrivilege(manager.Get(), nullptr, Entity("vm"), "System.View"));
}

TEST_F(AuthorizeCheckTest, SessionAuthorization)
{
   OvoTest::FakeSessionServices services;
   struct Case {
      const char* label;
      bool allAccess;
      const char* entity;
      bool expected;
   };
   const Case cases[] = {
      {"all access", true, "orphan", true},
      {"user's roles", false, "vm", true},
      {"no access", false, "orphan", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Ref<Lattix::Session> session;
      Lattix::CreateSession("s", 1000000, session);
      Ref<UserPermissionData> alice = Alice();
      session->SetAuthData(new AuthorizeSessionObject(alice.Get(), c.allAccess));
      std::vector<std::string> audited;
      SetAuditHook([&](Lattix::Session*, const std::string& entityId, const std::string& privilegeId) {
         audited.push_back(entityId + " " + privilegeId);
      });
      EXPECT_EQ(c.expected, HasPrivilege(manager.Get(), session.Get(), Entity(c.entity), "System.View"));
      EXPECT_EQ(c.allAccess ? 0u : 1u, audited.size());
      SetAuditHook(nullptr);
      session->CloseSession();
   }
}

} // namespace
