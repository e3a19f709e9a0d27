/*
 * Runs the schema generator as a separate process over small schemas and checks its exit status,
 * its messages and the C++ text it writes. Generate lays the input files out in a temporary
 * directory, starts the generator through a shell and returns the status with the combined output;
 * the tests then search that output or the generated files for exact pieces of text. A test that
 * calls Generate again with the same directory sees the output of the earlier run, which matters
 * where the generator compares totals. Because the checks match literal text, spacing and line
 * numbers in the schemas are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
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

// Outcome of one generator run. The output mixes standard output and standard error, so a test can
// search it without knowing which stream carried a message.
struct Result {
   // Holds what pclose returns, which is a wait status and not the plain exit code; the tests
   // therefore only compare it with zero.
   int status;
   std::string output;
};

// Runs the generator over the core packages and the test's schema file, with
// more schema files of the test's beside it.
Result Generate(const OvoTest::TempDir& dir, const std::string& schema,
                const std::map<std::string, std::string>& more = {}, const std::string& options = "")
{
   // The inputs go straight into the directory that --emit names, while the results go to its
   // "out" subdirectory. The file names are fixed, so a second call on the same directory works on
   // the same schema path with new content.
   dir.Write("gen.pversions", VERSIONS);
   dir.Write("gen.pschema", std::string(HEADER) + schema);
   for (const auto& file : more) {
      dir.Write(file.first, file.second);
   }
   // The shell splits this string at blanks, which is what lets options carry one or more extra
   // arguments, such as --list, or nothing. The redirection at the end is needed because popen
   // reads only standard output, and messages on standard error would otherwise not reach the
   // result.
   std::string command = std::string(OVO_PYTHON) + " " + OVO_SOURCE_DIR +
                         "/plexo/schema/generator/generate.py --name Gen --out " + dir.File("out") + " --emit " +
                         dir.Path() + " --import PlexoCoreSchema=" + OVO_SOURCE_DIR + "/plexo/schema/core " +
                         options + " 2>&1";
   Result result{0, ""};
   FILE* pipe = popen(command.c_str(), "r");
   char buffer[512];
   size_t count;
   // The buffer has no terminating zero, so each chunk is appended with its byte count. Output
   // longer than 512 bytes arrives over several rounds, and fread returns 0 once the generator has
   // closed its end.
   while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      result.output.append(buffer, count);
   }
   // Waits for the process to end, so the generated files are complete by the time a test reads
   // them. Closing only after the pipe is drained keeps the generator from failing on a write to a
   // closed pipe.
   result.status = pclose(pipe);
   return result;
}

// Table-driven: each row is a schema that breaks one rule, and the generator must both fail and
// say why. A new rule needs only a new row.
TEST(SchemaGeneratorTest, RefusesABrokenSchemaWithTheReason)
{
   // The reason and the place are substrings of the message, not the whole of it. Messages that
   // name a second location print a path inside the temporary directory, which differs on each
   // run, so such a message is checked in two pieces around that path.
   struct Case {
      const char* name;
      const char* schema;
      const char* reason;
      // Rows that leave this out get nullptr, and the second search is skipped for them.
      const char* place = nullptr;  // the other place a clash names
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
      // Lines 1 and 2 are the registration and namespace records.
      {"type wire name used twice in a package",
       "data gen.A Same gen.version.version1 base=pandl.DynamicData\n"
       "enum gen.E Same gen.version.version1\n   values a\n",
       "gen.pschema:4: type wire name \"Same\" of gen.E is already used by gen.A at ", "gen.pschema:3"},
      {"type wire name of the base package",
       "data gen.A KeyAnyValue gen.version.version1 base=pandl.DynamicData\n"
       "data gen.B KeyAnyValue gen.version.version1 base=pandl.DynamicData\n",
       "gen.pschema:4: type wire name \"KeyAnyValue\" of gen.B is already used by gen.A", "gen.pschema:3"},
      {"package and type components meeting in one C++ name",
       "data gen.sub.Thing T1 gen.version.version1 base=pandl.DynamicData\n"
       "data gen.Sub.Thing T2 gen.version.version1 base=pandl.DynamicData\n",
       "gen.pschema:4: type gen.Sub.Thing and gen.sub.Thing at ", "map to one C++ name \"Gen::Sub::Thing\""},
      {"two names of one record identifier",
       "data gen.A_b T1 gen.version.version1 base=pandl.DynamicData\n"
       "data gen.A.b T2 gen.version.version1 base=pandl.DynamicData\n",
       "gen.pschema:4: type gen.A.b and gen.A_b at ", "map to one C++ identifier \"gen_A_b\""},
      {"two fields with one accessor name",
       "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
       "   field host string 3 gen.version.version1 accessor=Hosts\n"
       "   field hosts string 3 gen.version.version1\n",
       "gen.pschema:5: fields \"host\" and \"hosts\" of gen.A share the accessor name \"Hosts\""},
      {"an accessor that is no identifier",
       "enum gen.E E gen.version.version1 accessor=Get-EType\n   values a\n",
       "gen.pschema:3: accessor \"Get-EType\" is no C++ identifier"},
      {"a field accessor that is no identifier",
       "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
       "   field host string 3 gen.version.version1 accessor=2Hosts\n",
       "gen.pschema:4: accessor \"2Hosts\" is no C++ identifier"},
      {"a field name with a broken escape",
       "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
       "   field ho%zzst string 0 gen.version.version1\n",
       "gen.pschema:4: \"%zz\" in \"ho%zzst\" is no %XX escape"},
      {"a field name ending in an incomplete escape",
       "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
       "   field host%6 string 0 gen.version.version1\n",
       "gen.pschema:4: \"host%6\" ends in an incomplete %XX escape"},
      {"an accessor stem on a parameter",
       "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
       "   method a Do gen.version.version1\n      param p string 0 gen.version.version1 accessor=P\n",
       "gen.pschema:5: accessor= names the accessors of a data type's field only"},
      {"an accessor for a built-in type",
       "builtin string gen.Text Text gen.version.version1 accessor=GetTextType\n",
       "gen.pschema:3: a built-in type has no accessor of its own"},
      {"one accessor named for two types",
       "enum gen.E E gen.version.version1 accessor=GetKindType\n   values a\n"
       "enum gen.F F gen.version.version1 accessor=GetKindType\n   values b\n",
       "type accessor Gen::GetKindType of gen.F is already that of gen.E at ", "gen.pschema:3"},
      {"a type in the namespace that a class takes",
       "data gen.Sub Sub gen.version.version1 base=pandl.DynamicData typed=yes\n"
       "data gen.sub.Thing Thing gen.version.version1 base=pandl.DynamicData\n",
       "gen.pschema:4: type gen.sub.Thing sits in C++ namespace \"Gen::Sub\", the class of type gen.Sub at ",
       "gen.pschema:3"},
   };
   // Each case gets its own directory, so no schema or output of one row can influence the next.
   // The checks are EXPECT, not ASSERT, so one failing row does not hide the others, and the row's
   // name is printed to tell them apart.
   for (const Case& c : cases) {
      OvoTest::TempDir dir;
      Result result = Generate(dir, c.schema);
      EXPECT_NE(0, result.status) << c.name;
      EXPECT_NE(std::string::npos, result.output.find(c.reason)) << c.name << ": " << result.output;
      // std::string::find must not be given a null pointer, hence the test before the search.
      if (c.place != nullptr) {
         EXPECT_NE(std::string::npos, result.output.find(c.place)) << c.name << ": " << result.output;
      }
   }
}

// The inheritance itself has no loop, as gen.P leads to other.Q, then gen.R, then
// pandl.DynamicData. The loop appears only between registrations: the header of gen needs that of
// other for gen.P, and the header of other needs that of gen for other.Q. This must be refused
// separately from the base cycle in the table above.
TEST(SchemaGeneratorTest, RefusesRegistrationsWhoseHeadersNeedEachOther)
{
   OvoTest::TempDir dir;
   // gen.P derives from other.Q, which derives from gen.R: each header needs the other.
   Result result = Generate(dir,
                            "data gen.P P gen.version.version1 base=other.Q typed=yes\n"
                            "data gen.R R gen.version.version1 base=pandl.DynamicData typed=yes\n",
                            {{"other.pschema", "registration other key=gen callback=CreateOtherTypes "
                                               "initializer=registerOther\nnamespace other Other\n"
                                               "data other.Q Q gen.version.version1 base=gen.R typed=yes\n"}});
   EXPECT_NE(0, result.status);
   // The message must name the types that cause the dependency in both directions. They are
   // searched for separately, so their order in the message is left open.
   EXPECT_NE(std::string::npos, result.output.find("registrations whose headers need each other: ")) << result.output;
   EXPECT_NE(std::string::npos, result.output.find("gen.P at ")) << result.output;
   EXPECT_NE(std::string::npos, result.output.find("other.Q at ")) << result.output;
}

// Covers how a dotted schema name becomes nested C++ scopes, and which accessor name a nested type
// gets when short names meet.
TEST(SchemaGeneratorTest, TypeComponentsKeepTheirSpellingInCpp)
{
   OvoTest::TempDir dir;
   Result result = Generate(dir, "namespace gen.vm Gen::Vm\n"
                                 "namespace gen.vApp Gen::VirtualApp\n"
                                 "data gen.vm.ConfigInfo VmConfigInfo gen.version.version1 base=pandl.DynamicData "
                                 "typed=yes\n"
                                 "data gen.DebugData DebugData gen.version.version1 base=pandl.DynamicData typed=yes\n"
                                 "enum gen.DebugData.tags DebugDataTags gen.version.version1\n   values a b\n"
                                 "enum gen.vApp.IpPool.Mode IpPoolMode gen.version.version1\n   values a\n"
                                 "enum gen.storageBrx.Kind BrxKind gen.version.version1\n   values a\n"
                                 "enum gen.DebugData.Info.Mode InfoMode gen.version.version1\n   values a\n"
                                 "data gen.DebugData.Info DebugInfo gen.version.version1 base=pandl.DynamicData\n"
                                 "enum gen.Mode Mode gen.version.version1\n   values a\n");
   // Stops the test here on failure, since the header read next would not be a valid result of
   // this run.
   ASSERT_EQ(0, result.status) << result.output;
   std::string header = OvoTest::TempDir::Read(dir.File("out/Gen/gen.h"));
   // Accessor names only have to differ within one namespace. The Mode under gen.vApp gets
   // GetModeType in Gen::VirtualApp, while gen.Mode and gen.DebugData.Info.Mode both belong to
   // Gen; the top-level one keeps GetModeType and the nested one becomes GetDebugDataInfoModeType.
   // IpPool is not declared as a type, so it turns into a namespace, whereas DebugData and Info
   // are types and become classes. Leading blanks in an entry are matched too.
   const char* const expected[] = {
      // Package components map through the namespace lines, type components keep their case.
      "namespace Gen { namespace Vm { class ConfigInfo; }}",
      "namespace Gen { namespace VirtualApp { namespace IpPool { enum class Mode : int32_t; }}}",
      // A package without a namespace line is capitalised.
      "namespace Gen { namespace StorageBrx { enum class Kind : int32_t; }}",
      // A lower-case type component nests as spelt, its accessor in the package namespace.
      "   enum class tags : int32_t;",
      "enum class Gen::DebugData::tags : int32_t { a = 0, b = 1 };",
      "namespace Gen { Plexo::Type* GetTagsType(); }",
      "namespace Gen { namespace VirtualApp { Plexo::Type* GetModeType(); }}",
      // A type between a class and a typed type nested in it gets a class too.
      "class Gen::DebugData::Info : public Plexo::DynamicData {",
      "enum class Gen::DebugData::Info::Mode : int32_t { a = 0 };",
      // A top-level type keeps the short accessor name; the nested one joins its components.
      "StaticType<Gen::Mode> { static Type* Get() { return Gen::GetModeType(); } };",
      "StaticType<Gen::DebugData::Info::Mode> { static Type* Get() { return Gen::GetDebugDataInfoModeType(); } };",
   };
   for (const char* text : expected) {
      EXPECT_NE(std::string::npos, header.find(text)) << text << "\n" << header;
   }
}

// Checks that accessor= in the schema overrides the derived name, for fields and for types.
TEST(SchemaGeneratorTest, AccessorNamesTheSchemaGives)
{
   OvoTest::TempDir dir;
   // The escape %6F is the letter o, so "zo%6Fne" spells "zoone" and yields GetZoone. The two
   // Status enumerations would both want GetStatusType in namespace Gen; naming one
   // GetInfoStatusType leaves the short name to the other.
   Result result = Generate(dir, "data gen.Info Info gen.version.version1 base=pandl.DynamicData typed=yes\n"
                                 "   field host string 3 gen.version.version1 accessor=Hosts\n"
                                 "   field type string 0 gen.version.version1 accessor=Kind\n"
                                 "   field zo%6Fne string 0 gen.version.version1\n"
                                 "enum gen.Info.Status InfoStatus gen.version.version1 accessor=GetInfoStatusType\n"
                                 "   values a\n"
                                 "enum gen.Other.Status OtherStatus gen.version.version1\n   values b\n");
   ASSERT_EQ(0, result.status) << result.output;
   std::string header = OvoTest::TempDir::Read(dir.File("out/Gen/gen.h"));
   const char* const expected[] = {
      // A field's accessors take the stem the schema names.
      "   Plexo::Array<std::string>* GetHosts() const;",
      "   void SetHosts(Plexo::Array<std::string>* value);",
      "   bool IsSetHosts() const;",
      "   void UnsetHosts();",
      "   const std::string& GetKind() const;",
      // A name written with an escape is the name it spells.
      "   const std::string& GetZoone() const;",
      // A type's accessor takes the name the schema gives, so the other keeps the short one.
      "namespace Gen { Plexo::Type* GetInfoStatusType(); }",
      "namespace Gen { Plexo::Type* GetStatusType(); }",
      "StaticType<Gen::Info::Status> { static Type* Get() { return Gen::GetInfoStatusType(); } };",
   };
   for (const char* text : expected) {
      EXPECT_NE(std::string::npos, header.find(text)) << text << "\n" << header;
   }
   // The given stem replaces the derived one and is not added beside it. The parentheses matter:
   // "GetHosts()" does not contain "GetHost()", so the wanted accessor cannot trip this search.
   EXPECT_EQ(std::string::npos, header.find("GetHost()")) << header;
}

// Covers the type accessors of a managed interface and of one derived from it, and the layout of
// the source file that implements them.
TEST(SchemaGeneratorTest, ManagedInterfacesAnswerTheirTypeAsManagedObjects)
{
   OvoTest::TempDir dir;
   // The property is called "type" on purpose: its plain getter would be GetType, which the
   // interface already uses for its own type, so GetTypeField is expected instead.
   Result result = Generate(dir, "managed gen.Base Base gen.version.version1 base=pandl.ManagedObject typed=yes\n"
                                 "   property type string 4 gen.version.version1\n"
                                 "managed gen.Sub Sub gen.version.version1 base=gen.Base typed=yes\n"
                                 "   method run Run gen.version.version1\n");
   ASSERT_EQ(0, result.status) << result.output;
   std::string header = OvoTest::TempDir::Read(dir.File("out/Gen/gen.h"));
   const char* const expected[] = {
      // The root interface gives the managed object its type; a derived one only its own type.
      "class Base : public virtual Plexo::ManagedObject {",
      "   virtual Plexo::ManagedObjectType* GetType() const;",
      "   Plexo::ManagedObjectType* GetManagedType() override { return GetType(); }",
      "class Sub : public virtual Gen::Base {",
      "   Plexo::ManagedObjectType* GetType() const;",
      // A property getter does not hide the type accessor.
      "   virtual std::string GetTypeField() = 0;",
   };
   for (const char* text : expected) {
      EXPECT_NE(std::string::npos, header.find(text)) << text << "\n" << header;
   }
   // Equal first and last positions mean the name occurs only once, so the derived interface does
   // not repeat the override. That it occurs at all is shown by the list above.
   EXPECT_EQ(header.find("GetManagedType"), header.rfind("GetManagedType")) << header;

   // The binding functions follow the registration's source name, the class members precede it.
   std::string main = OvoTest::TempDir::Read(dir.File("out/Gen/gen.cpp"));
   // This position divides the source file, and the checks that follow compare against it. It must
   // be found first, because npos is the largest size_t and would make comparisons against it
   // meaningless.
   size_t source = main.find("#line 1 \"gen\"");
   ASSERT_NE(std::string::npos, source) << main;
   // The last #line directive is also this one, so nothing after it changes the source name again.
   EXPECT_EQ(source, main.rfind("#line "));
   // A definition that is missing gives npos, which is not below the position, so this checks
   // presence as well as order.
   EXPECT_LT(main.find("Plexo::ManagedObjectType* Gen::Sub::GetType() const {"), source);
   EXPECT_LT(source, main.find("struct Gen::Sub::Binding {"));
   EXPECT_LT(source, main.find("PropertyIndex_gen_Base("));
}

TEST(SchemaGeneratorTest, SplitsALargeRegistrationIntoUnits)
{
   // An enumeration and 230 faults make three units of at most 100 typed
   // types, 450 types without a class two units of at most 300.
   std::string schema = "enum gen.E E gen.version.version1\n   values a\n";
   for (int i = 0; i < 230; ++i) {
      schema += "fault gen.F" + std::to_string(i) + " F" + std::to_string(i) +
                " gen.version.version1 base=pandl.RuntimeFault\n";
   }
   for (int i = 0; i < 450; ++i) {
      schema += "data gen.D" + std::to_string(i) + " D" + std::to_string(i) +
                " gen.version.version1 base=pandl.DynamicData\n   field n int 0 gen.version.version1\n";
   }
   OvoTest::TempDir dir;
   // The listing run gets the same inputs as the real one, so the paths it announces can be
   // compared with the files actually written.
   Result listed = Generate(dir, schema, {}, "--list");
   ASSERT_EQ(0, listed.status) << listed.output;
   Result result = Generate(dir, schema);
   ASSERT_EQ(0, result.status) << result.output;
   // Checking only the first and last creator of a unit is enough to pin down where the boundaries
   // fall.
   struct Unit {
      const char* file;
      const char* first;  // the first and last type whose creator the unit defines
      const char* last;
   };
   const Unit units[] = {
      {"gen.typed1.cpp", "gen_F0", "gen_F76"},
      {"gen.typed2.cpp", "gen_F77", "gen_F153"},
      {"gen.typed3.cpp", "gen_F154", "gen_E"},
      {"gen.generic1.cpp", "gen_D0", "gen_D224"},
      {"gen.generic2.cpp", "gen_D225", "gen_D449"},
   };
   for (const Unit& unit : units) {
      std::string path = dir.File(std::string("out/Gen/") + unit.file);
      EXPECT_NE(std::string::npos, listed.output.find(path)) << listed.output;
      std::string text = OvoTest::TempDir::Read(path);
      // The "() {" after the name selects a definition and not a declaration, and it also ends the
      // name, so gen_F7 could not be taken for gen_F76.
      for (const char* type : {unit.first, unit.last}) {
         EXPECT_NE(std::string::npos, text.find(std::string("Plexo::Type* CreateType_") + type + "() {"))
            << unit.file << ": " << type;
      }
   }
   // No further unit may exist beyond the expected ones; the numbering starts at 1, so the next
   // names would be 4 and 3.
   EXPECT_FALSE(std::filesystem::exists(dir.File("out/Gen/gen.typed4.cpp")));
   EXPECT_FALSE(std::filesystem::exists(dir.File("out/Gen/gen.generic3.cpp")));
   // The main source creates every type in type-table order: data and faults
   // before enumerations.
   std::string main = OvoTest::TempDir::Read(dir.File("out/Gen/gen.cpp"));
   // D449 is the last data type and E the only enumeration, so comparing these two shows that the
   // groups do not mix, although E comes first in the schema.
   size_t data = main.find("typeTable[slot++] = Plexo::Schema::Generated::CreateType_gen_D449();");
   size_t enumeration = main.find("typeTable[slot++] = Plexo::Schema::Generated::CreateType_gen_E();");
   ASSERT_NE(std::string::npos, data);
   ASSERT_NE(std::string::npos, enumeration);
   EXPECT_LT(data, enumeration);
   EXPECT_EQ(std::string::npos, main.find("DESCRIPTOR_"));
}

// Runs the generator three times on one directory: first with no earlier output, then unchanged,
// then with one record more. The directory must be shared, because the quiet second run depends on
// what the first left behind.
TEST(SchemaGeneratorTest, ReportsEachRegistrationsTotalsWhenTheyChange)
{
   OvoTest::TempDir dir;
   // A base may be declared after the type that names it.
   const std::string schema = "data gen.B B gen.version.version1 base=gen.A typed=yes\n"
                              "   field x int 0 gen.version.version1\n"
                              "data gen.A A gen.version.version1 base=pandl.DynamicData\n"
                              "enum gen.E E gen.version.version1\n   values one Two\n"
                              "managed gen.M M gen.version.version1 base=pandl.ManagedObject\n"
                              "   property p string 4 gen.version.version1\n"
                              "   method run Run_Task gen.version.version1 task=1\n"
                              "      param n int 0 gen.version.version1\n";
   // A fault is counted among the data types as well as in the parentheses, so this single record
   // gives "1 data types (1 faults)".
   const std::map<std::string, std::string> other = {
      {"other.pschema", "registration other key=gen callback=CreateOtherTypes initializer=registerOther\n"
                        "namespace other Other\nfault other.F F gen.version.version1 base=pandl.RuntimeFault\n"}};
   const std::string genTotals = "schema gen: 2 data types (0 faults), 1 enumerations, 1 managed types, 1 fields, "
                                 "1 properties, 1 methods, 1 parameters";
   const std::string otherTotals = "schema other: 1 data types (1 faults), 0 enumerations, 0 managed types, "
                                   "0 fields, 0 properties, 0 methods, 0 parameters";
   Result result = Generate(dir, schema, other);
   EXPECT_EQ(0, result.status) << result.output;
   EXPECT_NE(std::string::npos, result.output.find(genTotals)) << result.output;
   EXPECT_NE(std::string::npos, result.output.find(otherTotals)) << result.output;
   std::string header = OvoTest::TempDir::Read(dir.File("out/Gen/gen.h"));
   // A typed class's base gets a class too, defined first.
   size_t base = header.find("class A : public Plexo::DynamicData");
   // C++ needs the complete base class before a class derives from it, so A must come first in the
   // header although B comes first in the schema. A is not marked typed=yes and gets its class
   // only because B needs it.
   size_t derived = header.find("class B : public Gen::A");
   ASSERT_NE(std::string::npos, base);
   ASSERT_NE(std::string::npos, derived);
   EXPECT_LT(base, derived);

   // Unchanged totals stay quiet; a changed registration reports its own.
   result = Generate(dir, schema, other);
   EXPECT_EQ(0, result.status) << result.output;
   // An exact comparison with the empty string, so the second run may print nothing at all,
   // warnings on standard error included.
   EXPECT_EQ("", result.output);
   // The new line lands at the end of the schema, where gen.M is still the open record, so it adds
   // a second property to that type: the count goes from 1 to 2 and the other totals shown stay as
   // they were.
   result = Generate(dir, schema + "   property q int 4 gen.version.version1\n", other);
   EXPECT_EQ(0, result.status) << result.output;
   EXPECT_NE(std::string::npos, result.output.find("schema gen: 2 data types (0 faults), 1 enumerations, "
                                                   "1 managed types, 1 fields, 2 properties"))
      << result.output;
   // The other registration has not changed, so its totals must stay silent even though gen
   // reports in the same run.
   EXPECT_EQ(std::string::npos, result.output.find("schema other:")) << result.output;
}

} // namespace
