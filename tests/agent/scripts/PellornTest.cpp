/*
 * Runs the built pellorn binary as a child process and compares its standard output, standard
 * error and exit status with tables of expected results. A test builds the bytes of a state file,
 * either a native int32 length with a zlib stream behind it or a plain host list; RunCases writes
 * them into a fresh directory and passes the arguments to RunPellorn. Usage errors and refused
 * lengths are expected on standard output with status 1, while a damaged stream or list gives
 * status 2 and a message on standard error.
 */
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// What one run left behind. exitCode stays -1 when the binary could not be opened, the fork failed
// or a signal ended the program, so it matches no expected status.
struct Outcome {
   std::string out;
   std::string err;
   int exitCode = -1;
};

// Runs the real program in dir with argv[0] "pellorn"; when unprivileged and root, as nobody.
Outcome RunPellorn(const OvoTest::TempDir& dir, const std::vector<std::string>& args,
                   bool unprivileged = false)
{
   std::vector<std::string> words = {"pellorn"};
   words.insert(words.end(), args.begin(), args.end());
   // The pointers lead into the strings of words, so words must not change between here and
   // fexecve.
   std::vector<char*> argv;
   for (std::string& word : words) {
      argv.push_back(word.data());
   }
   argv.push_back(nullptr);
   const std::string outPath = dir.File(".stdout");
   const std::string errPath = dir.File(".stderr");
   // Opened before the child changes directory and user, so a relative PELLORN_PATH still resolves
   // and the unprivileged user needs no access to the directories above it.
   int binary = open(PELLORN_PATH, O_RDONLY | O_CLOEXEC);
   if (binary < 0) {
      ADD_FAILURE() << "cannot open " << PELLORN_PATH;
      return {};
   }
   pid_t pid = fork();
   if (pid == 0) {
      // Both capture files are opened before the user changes, because afterwards the child may
      // have no right to create files in dir.
      int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
          chdir(dir.Path().c_str()) != 0) {
         _exit(126);
      }
      // Groups go first and the user id last: after setuid the process would lack the right to
      // change its groups. A test run that is not root skips this and keeps its own user.
      if (unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
         _exit(126);
      }
      // fexecve returns only on failure. Status 127 then differs from the 0, 1 and 2 expected of
      // the program, as 126 does for a failed set-up.
      fexecve(binary, argv.data(), environ);
      _exit(127);
   }
   close(binary);
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "cannot run " << PELLORN_PATH;
      return {};
   }
   Outcome outcome;
   outcome.out = OvoTest::TempDir::Read(outPath);
   outcome.err = OvoTest::TempDir::Read(errPath);
   EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
   outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return outcome;
}

std::string Int32Bytes(int32_t value)
{
   // The bytes are in native order, so on a little-endian machine 1024 becomes 00 04 00 00.
   std::string bytes(4, '\0');
   memcpy(bytes.data(), &value, sizeof value);
   return bytes;
}

// The first four bytes of a text as the tool reads them, a native int32.
int32_t FirstWord(const std::string& text)
{
   // Bytes missing from a short text stay zero: on a little-endian machine 01 02 03 gives
   // 0x00030201, which is 197121.
   int32_t value = 0;
   memcpy(&value, text.data(), std::min<size_t>(text.size(), sizeof value));
   return value;
}

std::string Compress(const std::string& text)
{
   // compressBound gives room for the worst case; compress then lowers size to what it wrote, and
   // the resize cuts off the unused rest, which would otherwise count as part of the stream.
   uLongf size = compressBound(text.size());
   std::string stream(size, '\0');
   EXPECT_EQ(compress(reinterpret_cast<Bytef*>(stream.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), text.size()),
             Z_OK);
   stream.resize(size);
   return stream;
}

// A state file with the given first integer, made the agent's way when it is the text's length.
std::string StateFile(const std::string& text, int32_t length)
{
   // The length is written as given, so a test can state one that does not fit the text.
   return Int32Bytes(length) + Compress(text);
}

std::string StateFile(const std::string& text)
{
   return StateFile(text, static_cast<int32_t>(text.size()));
}

// A text long and regular enough to compress well, as the agent's files do.
std::string HostList()
{
   // Thirty entries of 33 characters between tags of 10 and 11 make a text of 1011 characters.
   std::string text = "<HostList>";
   for (int i = 10; i < 40; ++i) {
      text += "<host><name>host-" + std::to_string(i) + "</name></host>";
   }
   return text + "</HostList>";
}

std::string Line(int64_t value)
{
   return std::to_string(value) + "\n";
}

const std::string kUsage = "Usage: pellorn [--expand-compatlist] FILE\n";
const std::string kBadLength = "Invalid file size in first integer.\n";
const std::string kDataError = "Decompression stopped early: data error\n";
const std::string kBufferError = "Decompression stopped early: buffer error\n";
// A stream that ended before its text did: what was read is printed, then this status.
constexpr int kDamaged = 2;

enum class Setup { None, File, Directory };

// One run and its expected result. The tables fill it by position, so the order of the fields
// matters.
struct Case {
   const char* name;
   std::vector<std::string> args;
   Setup setup;
   std::string contents;   // of "state.bin" with Setup::File
   std::string out;
   int exitCode;
   std::string err;
};

void RunCases(const std::vector<Case>& cases)
{
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new directory per case keeps one case's state.bin and captured output away from the
      // next.
      OvoTest::TempDir dir;
      if (c.setup == Setup::File) {
         dir.Write("state.bin", c.contents);
      } else if (c.setup == Setup::Directory) {
         // A directory can be opened for reading but not read, which takes the tool past its open
         // check to the failing first read. On failure ASSERT leaves RunCases, so the remaining
         // cases do not run.
         ASSERT_EQ(mkdir(dir.File("state.bin").c_str(), 0755), 0);
      }
      Outcome outcome = RunPellorn(dir, c.args);
      EXPECT_EQ(outcome.out, c.out);
      EXPECT_EQ(outcome.exitCode, c.exitCode);
      EXPECT_EQ(outcome.err, c.err);
   }
}

TEST(PellornCommandLine, UsageAndFileName)
{
   const std::string text = HostList();
   // With a single argument even -e is taken as the name of a file to open; an option needs a file
   // name after it.
   RunCases({
      {"no argument", {}, Setup::None, "", kUsage, 1, ""},
      {"unknown option", {"-x", "state.bin"}, Setup::File, StateFile(text), kUsage, 1, ""},
      {"three arguments", {"-e", "state.bin", "state.bin"}, Setup::File, StateFile(text), kUsage, 1, ""},
      {"lone option is the file name", {"-e"}, Setup::None, "", "Cannot open file: -e\n", 1, ""},
      {"plain file", {"state.bin"}, Setup::File, StateFile(text), Line(text.size()) + text + "\n", 0, ""},
   });
}

TEST(PellornFailures, EachRowHasItsMessageAndStatus)
{
   const std::string text = HostList();
   const int32_t partial = FirstWord("\x01\x02\x03");
   // Fewer than four bytes still print the partly filled integer before the message that repeats
   // it. Four bytes holding 1024 pass the length check with an empty stream behind them, so there
   // the failure comes from decompression, with status 2.
   RunCases({
      {"missing file", {"missing.bin"}, Setup::None, "", "Cannot open file: missing.bin\n", 1, ""},
      {"empty file", {"state.bin"}, Setup::File, "", "Empty file: state.bin\n", 0, ""},
      {"first read fails", {"state.bin"}, Setup::Directory, "", "Failed to read first integer\n", 1, ""},
      {"one byte", {"state.bin"}, Setup::File, "\x05", "5\nInvald data length: 5\n", 1, ""},
      {"three bytes", {"state.bin"}, Setup::File, "\x01\x02\x03",
       Line(partial) + "Invald data length: " + Line(partial), 1, ""},
      {"text that does not compress", {"state.bin"}, Setup::File, StateFile("x"), "1\n" + kBadLength, 1, ""},
      {"negative length", {"state.bin"}, Setup::File, StateFile(text, -1), "-1\n" + kBadLength, 1, ""},
      {"four bytes, nothing to decompress", {"state.bin"}, Setup::File, Int32Bytes(1024), "1024\n\n", kDamaged,
       kDataError},
   });
}

TEST(PellornFailures, LengthBoundsAreNAndThousandTwentyFourTimesN)
{
   const std::string text = "state of host-1";
   // n is the stream's size plus one, the smallest length accepted; the largest is 1024 times n.
   // With no stream n is 1, so a bare length of 1024 passes and 1025 is refused.
   const int32_t n = static_cast<int32_t>(Compress(text).size()) + 1;
   // The row with length n expects the whole text, so n must not be below the text's size.
   ASSERT_GT(n, static_cast<int32_t>(text.size()));
   auto file = [&](int32_t length) { return StateFile(text, length); };
   RunCases({
      {"n - 1", {"state.bin"}, Setup::File, file(n - 1), Line(n - 1) + kBadLength, 1, ""},
      {"n", {"state.bin"}, Setup::File, file(n), Line(n) + text + "\n", 0, ""},
      {"1024 n", {"state.bin"}, Setup::File, file(1024 * n), Line(1024 * n) + text + "\n", 0, ""},
      {"1024 n + 1", {"state.bin"}, Setup::File, file(1024 * n + 1), Line(1024 * n + 1) + kBadLength, 1, ""},
      {"four bytes, 1024 n + 1", {"state.bin"}, Setup::File, Int32Bytes(1025), "1025\n" + kBadLength, 1, ""},
   });
}

TEST(PellornFailures, DamagedStreamPrintsWhatItGotAndNamesTheError)
{
   const std::string text = HostList();
   const std::string good = StateFile(text);
   std::string badCheck = good;
   // The stream ends with zlib's check value over the text, so a flipped bit there lets the whole
   // text come out before the data error shows. Cutting the value off instead leaves the stream
   // unfinished, which is a buffer error.
   badCheck.back() ^= 0x01;
   std::string badHeader = good;
   // Index 4 is the first byte after the int32 length, where the zlib header starts; a wrong
   // header stops decompression before any text.
   badHeader[4] ^= 0x01;
   // Five less than 1011 is 1006, so output stops after that many characters with the stream not
   // yet at its end.
   const int32_t shorter = static_cast<int32_t>(text.size()) - 5;
   RunCases({
      {"check value cut off", {"state.bin"}, Setup::File, good.substr(0, good.size() - 4),
       Line(text.size()) + text + "\n", kDamaged, kBufferError},
      {"check value damaged", {"-e", "state.bin"}, Setup::File, badCheck, Line(text.size()) + text, kDamaged,
       kDataError},
      {"stream header damaged", {"state.bin"}, Setup::File, badHeader, Line(text.size()) + "\n", kDamaged,
       kDataError},
      {"text longer than its length", {"state.bin"}, Setup::File, StateFile(text, shorter),
       Line(shorter) + text.substr(0, shorter) + "\n", kDamaged, kBufferError},
      {"whole stream", {"state.bin"}, Setup::File, good, Line(text.size()) + text + "\n", 0, ""},
   });
}

// The host list is kept as plain text: the writing host's id, a line end, then the list.
TEST(PellornHostList, PlainTextOfTheHostListFormPrintsAsItStands)
{
   const std::string list = "<obj versionId=\"ivex.version.version1\" xsi:type=\"IvexHostList\">"
                            "<faultDomainId>fd-1</faultDomainId><version>3</version></obj>";
   const std::string plain = "host-12\n" + list;
   // The plain form prints no length line, as its first bytes are the id and not an integer. Where
   // the form is not met, the letters "host" read as a little-endian int32 give 1953722216, far
   // above the upper length bound. Repeating the text three times in the last row makes it
   // compress below its length.
   RunCases({
      {"host list", {"state.bin"}, Setup::File, plain, plain + "\n", 0, ""},
      {"host list, expanded", {"-e", "state.bin"}, Setup::File, plain, plain, 0, ""},
      {"short id", {"state.bin"}, Setup::File, "h\n" + list, "h\n" + list + "\n", 0, ""},
      {"no id", {"state.bin"}, Setup::File, "\n" + list, "\n" + list + "\n", 0, ""},
      {"id of four characters", {"state.bin"}, Setup::File, "host\n" + list, "host\n" + list + "\n", 0, ""},
      // What is not of that form is read as a length and a stream, as before.
      {"white space in the id", {"state.bin"}, Setup::File, "host 12\n" + list,
       Line(FirstWord("host")) + kBadLength, 1, ""},
      {"no line end", {"state.bin"}, Setup::File, "host-12 " + list,
       Line(FirstWord("host")) + kBadLength, 1, ""},
      {"no list after the line end", {"state.bin"}, Setup::File, "host-12\nfd-1",
       Line(FirstWord("host")) + kBadLength, 1, ""},
      {"the same text compressed", {"state.bin"}, Setup::File, StateFile(plain + plain + plain),
       Line(3 * plain.size()) + plain + plain + plain + "\n", 0, ""},
   });
}

// A host list cut short prints what is there, but must not pass for a whole one.
TEST(PellornHostList, ListWithoutItsClosingTagIsDamaged)
{
   const std::string list = "<obj versionId=\"ivex.version.version1\" xsi:type=\"IvexHostList\">"
                            "<faultDomainId>fd-1</faultDomainId><version>3</version></obj>";
   const std::string cut = "host-12\n" + list.substr(0, list.size() / 2);
   const std::string lastByte = "host-12\n" + list.substr(0, list.size() - 1);
   const std::string kCut = "The host list ends before its root element's closing tag\n";
   // The text must end with the root's own closing tag or be an empty root ending in />. A line
   // end after it is accepted, a further tag is not. Standard output carries the text as found, so
   // the damage shows in the status and on standard error.
   RunCases({
      {"cut in half", {"state.bin"}, Setup::File, cut, cut + "\n", kDamaged, kCut},
      {"cut in half, expanded", {"-e", "state.bin"}, Setup::File, cut, cut, kDamaged, kCut},
      {"last byte gone", {"state.bin"}, Setup::File, lastByte, lastByte + "\n", kDamaged, kCut},
      {"an inner element's end is not the root's", {"state.bin"}, Setup::File,
       "host-12\n<obj><version>3</version>", "host-12\n<obj><version>3</version>\n", kDamaged, kCut},
      {"root tag alone", {"state.bin"}, Setup::File, "host-12\n<obj", "host-12\n<obj\n", kDamaged, kCut},
      {"bytes after the root", {"state.bin"}, Setup::File, "host-12\n" + list + "<obj",
       "host-12\n" + list + "<obj\n", kDamaged, kCut},
      {"a line end after the root", {"state.bin"}, Setup::File, "host-12\n" + list + "\n",
       "host-12\n" + list + "\n\n", 0, ""},
      {"an empty root element", {"state.bin"}, Setup::File, "host-12\n<obj xsi:type=\"IvexHostList\"/>",
       "host-12\n<obj xsi:type=\"IvexHostList\"/>\n", 0, ""},
      {"the shortest whole list", {"state.bin"}, Setup::File, "host-12\n<a></a>", "host-12\n<a></a>\n", 0, ""},
   });
}

TEST(PellornExpansion, MasksBecomeTheirSetBits)
{
   // Padding makes the short texts compress below their length, as the agent's files do.
   const std::string pad = std::string(120, ' ');
   struct Expansion {
      const char* name;
      std::string text;
      std::string expanded;
   };
   // Bits are numbered from the lowest bit of the first byte: 05 gives 0 and 2, the bytes 00 01
   // give 8, and FF 01 gives 0 to 8. Payloads of three characters must come out unchanged with
   // status 0, although Pellorn::Base64Decode ends the process on a length that is not a multiple
   // of four.
   const Expansion expansions[] = {
      {"one mask", "<compatMask>BQ==</compatMask>", "<compatMask>0,2</compatMask>"},
      {"mask of two bytes", "<compatMask>AAE=</compatMask>", "<compatMask>8</compatMask>"},
      {"all-zero mask", "<compatMask>AA==</compatMask>", "<compatMask></compatMask>"},
      {"two masks", "<vm><compatMask>BQ==</compatMask></vm>\n<vm><compatMask>/wE=</compatMask></vm>tail",
       "<vm><compatMask>0,2</compatMask></vm>\n<vm><compatMask>0,1,2,3,4,5,6,7,8</compatMask></vm>tail"},
      {"payload cut short is left as it stands",
       "<compatMask>BQ=</compatMask><compatMask>AAE</compatMask><compatMask>AAE=</compatMask>",
       "<compatMask>BQ=</compatMask><compatMask>AAE</compatMask><compatMask>8</compatMask>"},
      {"not a mask", "<compatMask>B-Q=</compatMask><compatMask></compatMask>",
       "<compatMask>B-Q=</compatMask><compatMask></compatMask>"},
   };
   std::vector<Case> cases;
   for (const Expansion& e : expansions) {
      const std::string text = pad + e.text;
      // The length line states the size of the text before expansion, whatever the masks turn
      // into.
      const std::string length = Line(text.size());
      cases.push_back({e.name, {"-e", "state.bin"}, Setup::File, StateFile(text), length + pad + e.expanded, 0, ""});
      cases.push_back({e.name, {"--expand-compatlist", "state.bin"}, Setup::File, StateFile(text),
                       length + pad + e.expanded, 0, ""});
      // Without the option the masks stay encoded, and a line end is added after the text.
      cases.push_back({e.name, {"state.bin"}, Setup::File, StateFile(text), length + text + "\n", 0, ""});
   }
   RunCases(cases);
}

TEST(PellornFile, ReadOnlyFilePrints)
{
   const std::string text = HostList();
   OvoTest::TempDir dir;
   const std::string file = dir.Write("state.bin", StateFile(text));
   // Root is not held back by permission bits, so the run below drops to another user. Mode 0444
   // lets that user read the file but not write it, and 0711 lets it enter the directory without
   // listing it.
   ASSERT_EQ(chmod(file.c_str(), 0444), 0);
   ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
   Outcome outcome = RunPellorn(dir, {"state.bin"}, true);
   EXPECT_EQ(outcome.out, Line(text.size()) + text + "\n");
   EXPECT_EQ(outcome.exitCode, 0);
   EXPECT_EQ(outcome.err, "");
}

} // namespace
