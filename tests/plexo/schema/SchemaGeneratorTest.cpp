#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/TempDir.h"

namespace {

const char* const VERSIONS =
   "package gen\n"
   "depends pandl\n"
   "slots first=0 marked=0 last=0 extra=-1\n"
   "version gen.version.version1 ns=gen id=1.0 task= alt= kind=Lts flags=0\n"
   "   parent pandl.version.version0\n";

const char* const HEADER = "registration gen key=gen callback=CreateGenTypes initializer=registerGen\n"
                           "namespace gen Gen\n";

struct Result {
   int status;
   std::string output;
};

// Runs the generator over the core packages and one schema file of the test's.
Result Generate(const OvoTest::TempDir& dir, const std::string& schema)
{
   dir.Write("gen.pversions", VERSIONS);
   dir.Write("gen.pschema", std::string(HEADER) + schema);
   std::string command = std::string(OVO_PYTHON) + " " + OVO_SOURCE_DIR +
                         "/plexo/schema/generator/generate.py --name Gen --out " + dir.File("out") + " --emit " +
                         dir.Path() + " --import " + OVO_SOURCE_DIR + "/plexo/schema/core 2>&1";
   Result result{0, ""};
   FILE* pipe = popen(command.c_str(), "r");
   char buffer[512];
   size_t count;
   while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      result.output.append(buffer, count);
   }
   result.status = pclose(pipe);
   return result;
}

TEST(SchemaGeneratorTest, RefusesABrokenSchemaWithTheReason)
{
   struct Case {
      const char* name;
      const char* schema;
      const char* reason;
   };
   const Case cases[] = {
      {"unresolved field type", "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
                                "   field b gen.Missing 0 gen.version.version1\n",
       "unresolved reference \"gen.Missing\""},
      {"unresolved base", "data gen.A A gen.version.version1 base=gen.Nowhere\n", "unresolved reference \"gen.Nowhere\""},
      {"base cycle", "data gen.A A gen.version.version1 base=gen.B\ndata gen.B B gen.version.version1 base=gen.A\n",
       "base cycle"},
      {"undeclared version", "data gen.A A gen.version.version9 base=pandl.DynamicData\n",
       "undeclared version \"gen.version.version9\""},
      {"undeclared field version", "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
                                   "   field b int 0 zeb.version.version1\n",
       "undeclared version \"zeb.version.version1\""},
      {"repeated wire name", "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                             "   method a Do gen.version.version1\n   method b Do gen.version.version1\n",
       "method wire name \"Do\" repeated in version \"gen.version.version1\""},
      {"task flag without _Task", "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                                  "   method a Do gen.version.version1 task=1\n",
       "task flag of gen.M.a disagrees"},
      {"_Task without task flag", "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                                  "   method a Do_Task gen.version.version1\n",
       "task flag of gen.M.a disagrees"},
      {"raising a data type", "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                              "   method a Do gen.version.version1\n      raises pandl.KeyAnyValue\n",
       "is not a fault"},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir dir;
      Result result = Generate(dir, c.schema);
      EXPECT_NE(0, result.status) << c.name;
      EXPECT_NE(std::string::npos, result.output.find(c.reason)) << c.name << ": " << result.output;
   }
}

TEST(SchemaGeneratorTest, ReportsEachPackagesTotals)
{
   OvoTest::TempDir dir;
   // A base may be declared after the type that names it.
   Result result = Generate(dir, "data gen.B B gen.version.version1 base=gen.A typed=yes\n"
                                 "   field x int 0 gen.version.version1\n"
                                 "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
                                 "enum gen.E E gen.version.version1\n   values one Two\n"
                                 "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                                 "   property p string 4 gen.version.version1\n"
                                 "   method run Run_Task gen.version.version1 task=1\n"
                                 "      param n int 0 gen.version.version1\n");
   EXPECT_EQ(0, result.status) << result.output;
   EXPECT_NE(std::string::npos,
             result.output.find("schema gen: 2 data types (0 faults), 1 enumerations, 1 managed types, 1 fields, "
                                "1 properties, 1 methods, 1 parameters"))
      << result.output;
   std::string header = OvoTest::TempDir::Read(dir.File("out/Gen.h"));
   // A typed class's base gets a class too, defined first.
   size_t base = header.find("class A : public Plexo::DynamicData");
   size_t derived = header.find("class B : public Gen::A");
   ASSERT_NE(std::string::npos, base);
   ASSERT_NE(std::string::npos, derived);
   EXPECT_LT(base, derived);
}

} // namespace
