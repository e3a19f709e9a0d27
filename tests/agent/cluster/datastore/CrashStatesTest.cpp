#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/CrashPoints.h"

// The crash model itself, on a writer of plain system calls: what a power
// loss may leave of a file replaced through a temporary name.

namespace {

namespace Files = OvoTest::ClusterFiles;

class CrashStatesTest : private Files::MemoryTemporaryDirectories, public ::testing::Test {
protected:
   CrashStatesTest() { Restore(); }

   // How each state reads "f": "old", "new", or its size; in all, and those a crash after the mark leaves.
   struct Readings {
      std::set<std::string> all;
      std::set<std::string> after;
   };
   Readings Replace(bool syncData, bool syncDirectory)
   {
      const std::string oldText(600, 'o');
      Files::WriteBytes(root_.File("f"), oldText);
      Files::WriteRecorder recorder(root_.Path());
      EXPECT_TRUE(recorder.Record([&] {
         const int fd = open(root_.File("f_").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         EXPECT_EQ(1000, write(fd, newText_.data(), newText_.size()));
         if (syncData) {
            fsync(fd);
         }
         close(fd);
         rename(root_.File("f_").c_str(), root_.File("f").c_str());
         if (syncDirectory) {
            const int directory = open(root_.Path().c_str(), O_RDONLY | O_DIRECTORY);
            fsync(directory);
            close(directory);
         }
         recorder.Mark(Files::kReported);
      }));
      EXPECT_TRUE(recorder.Unmodelled().empty());
      Files::CrashStates states(recorder.Initial(), recorder.Ops(), [](const std::string& name) { return name == "f"; });
      Readings readings;
      for (const Files::CrashStates::State& state : states.States()) {
         const std::string& text = state.state.entries.at("f").value();
         const std::string reading = text == oldText ? "old" : text == newText_ ? "new" : std::to_string(text.size());
         readings.all.insert(reading);
         if (state.afterReport) {
            readings.after.insert(reading);
         }
      }
      return readings;
   }

   OvoTest::TempDir root_;
   const std::string newText_ = std::string(1000, 'n');
};

TEST_F(CrashStatesTest, AReplacementIsWholeOnlyWithItsDataSyncedAndDurableOnlyWithItsDirectorySynced)
{
   // Synced data and directory: the old file until the rename, the new one after the mark.
   Readings readings = Replace(true, true);
   EXPECT_EQ((std::set<std::string>{"old", "new"}), readings.all);
   EXPECT_EQ(std::set<std::string>{"new"}, readings.after);

   // Without the directory's sync the rename may not have persisted, even after the mark.
   readings = Replace(true, false);
   EXPECT_EQ((std::set<std::string>{"old", "new"}), readings.after);

   // Without the data's sync the renamed file may be empty, torn at any byte, or new with a sector lost.
   readings = Replace(false, true);
   for (const char* size : {"0", "1", "512", "999", "1000"}) {
      EXPECT_EQ(1u, readings.after.count(size)) << size;
   }
}

// Past ten differing sectors not every combination is made, yet every pair
// of them is kept alone or lost alone: a reader that tells two related
// sectors apart meets each pair.
TEST_F(CrashStatesTest, EveryPairOfManyUnsyncedSectorsIsKeptOrLostAlone)
{
   const size_t sectors = 12;
   Files::WriteBytes(root_.File("f"), std::string(sectors * Files::kSectorSize, 'o'));
   Files::WriteRecorder recorder(root_.Path());
   EXPECT_TRUE(recorder.Record([&] {
      const int fd = open(root_.File("f").c_str(), O_WRONLY);
      const std::string text(sectors * Files::kSectorSize, 'n');
      EXPECT_EQ(static_cast<ssize_t>(text.size()), pwrite(fd, text.data(), text.size(), 0));
      close(fd);
   }));
   Files::CrashStates states(recorder.Initial(), recorder.Ops());
   // Each state as its sectors, 'n' kept or 'o' lost.
   std::set<std::string> patterns;
   for (const Files::CrashStates::State& state : states.States()) {
      const std::string& text = state.state.entries.at("f").value();
      std::string pattern;
      for (size_t at = 0; at < text.size(); at += Files::kSectorSize) {
         pattern += text[at];
      }
      patterns.insert(pattern);
   }
   for (size_t first = 0; first < sectors; ++first) {
      for (size_t second = first + 1; second < sectors; ++second) {
         std::string kept(sectors, 'o');
         std::string lost(sectors, 'n');
         kept[first] = kept[second] = 'n';
         lost[first] = lost[second] = 'o';
         EXPECT_EQ(1u, patterns.count(kept)) << kept;
         EXPECT_EQ(1u, patterns.count(lost)) << lost;
      }
   }
}

} // namespace
