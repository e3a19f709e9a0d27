// The stubs the schema generator writes for managed types: their base, their
// operations in stub order with the declaring type's method, their factories.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// One version, whose parent is a version of the pandl package, is enough for every member in the
// schema below to name.
const char* const VERSIONS =
   "package gen\n"
   "depends pandl\n"
   "slots first=0 marked=0 last=0 extra=-1\n"
   "version gen.version.version1 ns=gen id=1.0 task= alt= kind=Lts flags=0\n"
   "   parent pandl.version.version2\n";

// Each type is here for one case. Base has a property and a method to inherit, Base.Part is
// nested, and Sub restates the inherited size. Plain and Loose lack typed=yes, so they get no
// class, one below a typed base and one not.
const char* const SCHEMA =
   "registration gen key=gen callback=CreateGenTypes initializer=registerGen\n"
   "namespace gen Gen\n"
   "managed gen.Base Base gen.version.version1 base=pandl.ManagedObject typed=yes\n"
   "   property size int 4 gen.version.version1\n"
   "   method run Run gen.version.version1\n"
   "      param where pandl.URI 0 gen.version.version1\n"
   "managed gen.Base.Part BasePart gen.version.version1 base=pandl.ManagedObject typed=yes\n"
   "   method touch Touch gen.version.version1\n"
   "managed gen.Sub Sub gen.version.version1 base=gen.Base typed=yes\n"
   "   property label string 4 gen.version.version1\n"
   "   property size int 4 gen.version.version1\n"
   "   method stop Stop gen.version.version1\n"
   "      result pandl.URI 0 gen.version.version1\n"
   "managed gen.Plain Plain gen.version.version1 base=gen.Sub\n"
   "managed gen.Loose Loose gen.version.version1 base=pandl.ManagedObject\n";

class StubGenerationTest : public ::testing::Test {
protected:
   // Runs the real generator on the two texts and loads the header and source it writes. Nothing
   // is asserted here, so each test checks the status first and prints the collected output if the
   // generator failed.
   void SetUp() override
   {
      dir_.Write("gen.pversions", VERSIONS);
      dir_.Write("gen.pschema", SCHEMA);
      // Standard error is joined to standard output, so the pipe also carries the generator's
      // error messages.
      std::string command = std::string(OVO_PYTHON) + " " + OVO_SOURCE_DIR +
                            "/plexo/schema/generator/generate.py --name Gen --out " + dir_.File("out") +
                            " --emit " + dir_.Path() + " --import PlexoCoreSchema=" + OVO_SOURCE_DIR +
                            "/plexo/schema/core 2>&1";
      FILE* pipe = popen(command.c_str(), "r");
      char buffer[512];
      size_t count;
      // The pipe is read to its end before it is closed, so the generator can't stall on a full
      // pipe or lose its reader while still writing.
      while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
         output_.append(buffer, count);
      }
      status_ = pclose(pipe);
      header_ = OvoTest::TempDir::Read(dir_.File("out/Gen/gen.h"));
      source_ = OvoTest::TempDir::Read(dir_.File("out/Gen/gen.cpp"));
   }

   // Each text found in order, each after the one before.
   static ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts)
   {
      size_t at = 0;
      for (const std::string& part : parts) {
         size_t found = text.find(part, at);
         if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "missing, or out of order: " << part << "\n" << text;
         }
         // Searching on from the end of the match means that a part listed twice needs two
         // occurrences, and that a closing "};" is one that follows the parts before it.
         at = found + part.size();
      }
      return ::testing::AssertionSuccess();
   }

   OvoTest::TempDir dir_;
   std::string output_;
   // Stays nonzero until the generator has run, so a test can't take an unfinished set-up for
   // success.
   int status_ = -1;
   std::string header_;
   std::string source_;
};

TEST_F(StubGenerationTest, AStubHasItsInterfaceThenTheStubBaseAndEveryOperationInStubOrder)
{
   ASSERT_EQ(0, status_) << output_;
   // The base interface's operations first; a restated getter keeps its place.
   EXPECT_TRUE(InOrder(header_, {"class SubStub : public virtual Gen::Sub, public Plexo::StubImpl {",
                                 "   Plexo::ManagedObjectType* GetType() const override { return GetReferenceType(); }",
                                 "   int32_t GetSize() override;", "   void Run(const std::string& where) override;",
                                 "   std::string GetLabel() override;", "   std::string Stop() override;",
                                 "   ~SubStub() override = default;", "};"}));
   // Cuts the text at the first "};" after the class name, so the count below sees the members of
   // this class alone.
   size_t stub = header_.find("class SubStub");
   std::string subStub = header_.substr(stub, header_.find("};", stub) - stub);
   // The first and the last occurrence are the same one, so size is declared once although both
   // Base and Sub have it.
   EXPECT_EQ(subStub.find("GetSize()"), subStub.rfind("GetSize()")) << subStub;
   // A nested interface's stub is declared in its outer class.
   EXPECT_TRUE(InOrder(header_, {"class Base : public virtual Plexo::ManagedObject {", "   class Part;",
                                 "   class PartStub;", "};",
                                 "class Gen::Base::PartStub : public virtual Gen::Base::Part, public Plexo::StubImpl {",
                                 "   PartStub(Plexo::MoRef* moRef"}));
}

// Sub's table is stop 0, label 1, size 2, and Base's starts with run at 0. A URI is a plain
// std::string in the C++ signature, but it is boxed and unboxed as Plexo::Uri, so the call keeps
// the schema's type.
TEST_F(StubGenerationTest, OperationsCallTheMethodOfTheTypeThatDeclaresThem)
{
   ASSERT_EQ(0, status_) << output_;
   // Method tables: methods first, then properties in record order. The
   // restated size is the subtype's own accessor (2), run the base's method (0).
   const char* const expected[] = {
      "int32_t Gen::SubStub::GetSize() { return Plexo::StubCall::CallValue<int32_t, int32_t>(this, "
      "Plexo::StubCall::Method(Gen::GetSubType(), 2), {}); }",
      "void Gen::SubStub::Run(const std::string& where) { Plexo::StubCall::CallVoid(this, "
      "Plexo::StubCall::Method(Gen::GetBaseType(), 0), {Plexo::StubCall::Box<Plexo::Uri>(where)}); }",
      "std::string Gen::SubStub::GetLabel() { return Plexo::StubCall::CallValue<std::string, std::string>(this, "
      "Plexo::StubCall::Method(Gen::GetSubType(), 1), {}); }",
      "std::string Gen::SubStub::Stop() { return Plexo::StubCall::CallValue<std::string, Plexo::Uri>(this, "
      "Plexo::StubCall::Method(Gen::GetSubType(), 0), {}); }",
   };
   for (const char* text : expected) {
      EXPECT_NE(std::string::npos, source_.find(text)) << text << "\n" << source_;
   }
}

TEST_F(StubGenerationTest, EveryManagedTypeHasAStubFactory)
{
   ASSERT_EQ(0, status_) << output_;
   struct Case {
      const char* type;
      const char* factory;
   };
   const Case cases[] = {
      {"gen_Base", "&Plexo::Schema::Generated::CreateStub_gen_Base"},
      {"gen_Sub", "&Plexo::Schema::Generated::CreateStub_gen_Sub"},
      {"gen_Base_Part", "&Plexo::Schema::Generated::CreateStub_gen_Base_Part"},
      // Without a class: the nearest typed base's stub, else the generic one.
      {"gen_Plain", "&Plexo::Schema::Generated::CreateStub_gen_Sub"},
      {"gen_Loose", "&Plexo::CreateGenericStub"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      // The text from this opening to the next "};" is a single descriptor, so a factory named by
      // another type can't satisfy the check.
      std::string start = std::string("Plexo::ManagedObjectDescriptor MANAGED_") + c.type + " = {";
      size_t at = source_.find(start);
      ASSERT_NE(std::string::npos, at) << source_;
      std::string descriptor = source_.substr(at, source_.find("};", at) - at);
      // Matching the factory together with the member table that follows it also fixes the slot it
      // stands in.
      EXPECT_NE(std::string::npos, descriptor.find(std::string(c.factory) + ", memberTable_" + c.type))
         << descriptor;
   }
   // The factory of a nested type has to name the stub through its outer class.
   EXPECT_NE(std::string::npos, source_.find("return new Gen::Base::PartStub(moRef, stubAdapter, context);"));
}

} // namespace
