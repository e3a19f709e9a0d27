/*
 * String properties and string arrays accept only valid UTF-8, and these tests check the refusal,
 * the log record it leaves and the configuration switch behind it. SetRefused turns a refused
 * assignment into its message, so a test can compare results and then look at the captured log.
 * The application state and configuration are shared between tests, so the fixture sets them
 * before and after each one.
 */
#include "plexo/misc/Validator.h"

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/Array.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using TypeOpsTest::TestObject;

// The byte c3 opens a two-byte sequence and needs a second byte from 80 to bf, but "(" is 28. The
// readable "bad" lets the log tests see whether the value was written out.
const std::string INVALID = "bad\xc3(";

class ValidatorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TypeOpsTest::EnsureTypeSystem();
      TypeOpsTest::SetAppInitialised(true);
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   }
   // Puts the defaults back, since some tests switch validation off or mark the application as not
   // initialised.
   void TearDown() override
   {
      TypeOpsTest::SetAppInitialised(true);
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   }

   // The text of the refusal, or "" when the string was taken.
   static std::string SetRefused(TestObject* object, const std::string& field, const std::string& value)
   {
      // Only this exception type counts as a refusal; another one would escape and fail the test.
      try {
         object->SetString(field, value);
      } catch (const Lattix::InvalidArgumentException& exception) {
         return exception.what();
      }
      return "";
   }
};

TEST_F(ValidatorTest, AcceptsValidAndEmptyRefusesInvalidUnstored)
{
   Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SECRETIVE);
   struct Case {
      std::string value;
      const char* refusal;
   };
   const Case cases[] = {
      {"", ""},
      {"plain", ""},
      {"gr\xc3\xbc\xc3\x9f", ""},
      {INVALID, "Validation failure"},
      {"\xff", "Validation failure"},
   };
   for (const Case& c : cases) {
      // A known value goes in first, so a refused assignment can be seen to leave it in place.
      object->SetString("note", "before");
      EXPECT_EQ(c.refusal, SetRefused(object.Get(), "note", c.value)) << c.value;
      std::string stored = object->Property("note")->GetString(object.Get());
      // An empty refusal means the new value must be stored, otherwise "before" must still be
      // there.
      EXPECT_EQ(c.refusal[0] == '\0' ? c.value : std::string("before"), stored);
   }
}

TEST_F(ValidatorTest, DetailRecordHidesSecretAndPasswordNamedFields)
{
   Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SECRETIVE);
   struct Case {
      const char* field;
      bool hidden;
   };
   const Case cases[] = {
      {"secretText", true},
      // Named like a password but without the secret flag: hidden all the same.
      {"userPassword", true},
      {"note", false},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      EXPECT_EQ("Validation failure", SetRefused(object.Get(), c.field, INVALID));
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("Validation error: 'The string is not a valid UTF-8 string'")) << text;
      EXPECT_NE(std::string::npos, text.find(std::string("Property: ") + c.field)) << text;
      // Checked in both directions: a hidden field shows the marker and not the value, an open one
      // shows the value and not the marker.
      EXPECT_EQ(c.hidden, text.find("New (invalid) value: string<secret>") != std::string::npos) << text;
      EXPECT_EQ(c.hidden, text.find("bad") == std::string::npos) << text;
   }
}

TEST_F(ValidatorTest, ArrayElementRecord)
{
   Lattix::Ref<Plexo::Array<std::string>> array(Plexo::Array<std::string>::FromList({"a", "b"}));
   OvoTest::CapturedLog log;
   // The array holds two elements, so the refused one would have had index 2, and the length must
   // stay 2.
   EXPECT_THROW(array->Append(INVALID), Lattix::InvalidArgumentException);
   EXPECT_EQ(2, array->GetLength());
   EXPECT_NE(std::string::npos, log.Text().find("Elem index: 2")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("The whole array: ")) << log.Text();
}

TEST_F(ValidatorTest, SwitchDecidedOnceFromConfiguration)
{
   struct Case {
      const char* config;
      const char* record;
      bool refused;
   };
   const Case cases[] = {
      {"<ConfigRoot/>", "PLEXO Validation: ENABLED", true},
      {"<ConfigRoot><plexo><validation><enabled>true</enabled></validation></plexo></ConfigRoot>",
       "PLEXO Validation: ENABLED", true},
      {"<ConfigRoot><plexo><validation><enabled>false</enabled></validation></plexo></ConfigRoot>",
       "PLEXO Validation: DISABLED", false},
   };
   for (const Case& c : cases) {
      // Must come before the first assignment, because that is when the switch is read and its
      // record written.
      TypeOpsTest::SetAppConfig(c.config);
      Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SECRETIVE);
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.refused, !SetRefused(object.Get(), "note", INVALID).empty()) << c.config;
      EXPECT_NE(std::string::npos, log.Text().find(c.record)) << log.Text();
      // Decided: a later check writes no second record.
      SetRefused(object.Get(), "note", INVALID);
      // Searching again from just behind the first record finds a second one if the decision was
      // logged twice.
      size_t first = log.Text().find("PLEXO Validation:");
      EXPECT_EQ(std::string::npos, log.Text().find("PLEXO Validation:", first + 1));
   }
}

TEST_F(ValidatorTest, BeforeApplicationInitialisedAlwaysValidates)
{
   TypeOpsTest::SetAppConfig(
      "<ConfigRoot><plexo><validation><enabled>false</enabled></validation></plexo></ConfigRoot>");
   // The configuration says false but is not consulted yet: the string is refused, and no record
   // appears because nothing has been decided.
   TypeOpsTest::SetAppInitialised(false);
   Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SECRETIVE);
   OvoTest::CapturedLog log;
   EXPECT_EQ("Validation failure", SetRefused(object.Get(), "note", INVALID));
   EXPECT_EQ(std::string::npos, log.Text().find("PLEXO Validation:"));
}

} // namespace
