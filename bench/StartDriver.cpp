// Starts a start-up program (SchemaStartBench.cpp) as fresh child processes and
// reports the median and the worst of: exec-to-exit wall time, the time inside
// InitTypeSystem that the child prints, its peak RSS, and the executable's size.
//
//   ovo_start_driver PROGRAM [--runs=N] [--benchmark_out=FILE]
//
// --benchmark_out writes the figures as Google Benchmark's CSV rows, so that
// scripts/bench pairs them like the other programs'; the other flags that
// scripts/bench hands every program (--threads=, --benchmark_*) are ignored.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the driver's environment.
extern char** environ;

namespace {

// An empty program means none was given, which ParseOptions rejects; an empty csvOut means no CSV
// is written.
struct Options {
   std::string program;
   int runs = 20;
   std::string csvOut;
};

struct Run {
   double wallMillis = 0;
   double initMillis = 0;
   double peakRssMiB = 0;
   // Stays -1 when the child's line gives no type count.
   long long types = -1;
};

[[noreturn]] void Fail(const std::string& what)
{
   std::fprintf(stderr, "ovo_start_driver: %s\n", what.c_str());
   std::exit(1);
}

// The prefix includes the equals sign, so "--runs=5" yields "5" and "--runs=" yields an empty
// string. Without a match, value is left untouched.
bool TakeValue(const char* argument, const char* prefix, std::string& value)
{
   size_t length = std::strlen(prefix);
   if (std::strncmp(argument, prefix, length) != 0) {
      return false;
   }
   value = argument + length;
   return true;
}

Options ParseOptions(int argc, char** argv)
{
   Options options;
   for (int i = 1; i < argc; ++i) {
      std::string value;
      if (TakeValue(argv[i], "--runs=", value)) {
         // atoi turns text that is not a number, or an empty value, into 0, which the check after
         // the loop rejects.
         options.runs = std::atoi(value.c_str());
      } else if (TakeValue(argv[i], "--benchmark_out=", value)) {
         // Tested ahead of the general --benchmark_ prefix, which would otherwise match this flag
         // and drop it.
         options.csvOut = value;
      } else if (std::strncmp(argv[i], "--threads=", 10) == 0 || std::strncmp(argv[i], "--benchmark_", 12) == 0) {
         continue;
      } else if (argv[i][0] != '-' && options.program.empty()) {
         options.program = argv[i];
      } else {
         Fail(std::string("unknown argument ") + argv[i]);
      }
   }
   if (options.program.empty() || options.runs < 1) {
      Fail("usage: ovo_start_driver PROGRAM [--runs=N] [--benchmark_out=FILE]");
   }
   return options;
}

// The monotonic clock is not moved by changes to the system time, so differences are true
// durations. For example, 2 s and 500000000 ns give 2500 ms.
double MonotonicMillis()
{
   timespec now{};
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Reads until end of file, retrying when a signal interrupts. Any other read error also ends it,
// with what has arrived so far.
std::string ReadAll(int fd)
{
   std::string out;
   char buffer[4096];
   for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
         out.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
         return out;
      }
   }
}

// One fresh child, its standard output on a pipe; the clock runs from the spawn to the reaping.
Run RunOnce(const std::string& program)
{
   int pipeFds[2];
   if (pipe(pipeFds) != 0) {
      Fail(std::string("pipe: ") + std::strerror(errno));
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // The write end must become standard output before the originals are closed in the child.
   posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
   posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
   posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
   std::vector<char*> childArgv{const_cast<char*>(program.c_str()), nullptr};

   double started = MonotonicMillis();
   pid_t child = 0;
   // posix_spawn returns the error number itself rather than setting errno, hence strerror(failed)
   // below. It takes the path as given and does not search PATH.
   int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, childArgv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   // The parent's copy of the write end has to be closed, or ReadAll would never see end of file.
   close(pipeFds[1]);
   if (failed != 0) {
      Fail(program + ": " + std::strerror(failed));
   }
   // The pipe is drained before waiting: a child that filled it would block on writing and never
   // exit.
   std::string output = ReadAll(pipeFds[0]);
   close(pipeFds[0]);
   int status = 0;
   rusage usage{};
   // wait4 reports the usage of this one child, whereas getrusage for children would give the
   // largest peak of all those reaped so far.
   while (wait4(child, &status, 0, &usage) < 0) {
      if (errno != EINTR) {
         Fail(std::string("wait4: ") + std::strerror(errno));
      }
   }
   Run run;
   // Taken straight after the reaping, so that parsing the output is not counted.
   run.wallMillis = MonotonicMillis() - started;
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // This is the raw wait status, not the exit code: on Linux an exit code of 1 shows as 256.
      Fail(program + " did not exit cleanly (status " + std::to_string(status) + ")");
   }
   // ru_maxrss is in KiB on Linux.
   run.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;

   long long initMicros = -1;
   size_t line = output.find("init_us=");
   // The line may stand anywhere in the output. "init_us=12345 types=678" gives 12.345 ms and 678
   // types; one converted value is enough, and types then stays -1.
   if (line == std::string::npos || std::sscanf(output.c_str() + line, "init_us=%lld types=%lld", &initMicros, &run.types) < 1) {
      Fail(program + " printed no init_us= line: " + output);
   }
   run.initMillis = static_cast<double>(initMicros) / 1e3;
   return run;
}

struct Spread {
   double median;
   double worst;
};

// The member pointer picks the figure, and sorting a copy leaves the runs in order. Needs at least
// one run, which ParseOptions ensures. The values 4, 1, 3, 2 sort to 1, 2, 3, 4, so the median is
// (2 + 3) / 2 = 2.5 and the worst is 4.
Spread SpreadOf(const std::vector<Run>& runs, double Run::*field)
{
   std::vector<double> values;
   for (const Run& run : runs) {
      values.push_back(run.*field);
   }
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
   return {median, values.back()};
}

struct Figure {
   std::string name;
   double value;
   const char* unit;
};

// Google Benchmark's CSV layout: the time in real_time, its unit in time_unit.
void WriteCsv(const std::string& path, int runs, const std::vector<Figure>& figures)
{
   // A failed open leaves the stream in a failed state that the writes do not clear, so the check
   // after the loop catches it.
   std::ofstream out(path);
   out << "name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,"
          "error_occurred,error_message\n";
   for (const Figure& figure : figures) {
      // The value fills both time columns, and the five trailing commas leave the last five of the
      // ten columns empty.
      out << '"' << figure.name << "\"," << runs << ',' << figure.value << ',' << figure.value << ','
          << figure.unit << ",,,,,\n";
   }
   if (!out) {
      Fail("cannot write " + path);
   }
}

} // namespace

int main(int argc, char** argv)
{
   Options options = ParseOptions(argc, argv);
   struct stat file{};
   // Checked before the first run, so a wrong path fails at once.
   if (stat(options.program.c_str(), &file) != 0) {
      Fail(options.program + ": " + std::strerror(errno));
   }
   double sizeMiB = static_cast<double>(file.st_size) / (1024.0 * 1024.0);

   std::vector<Run> runs;
   for (int i = 0; i < options.runs; ++i) {
      runs.push_back(RunOnce(options.program));
      // Every run is held against the first, as the single count reported below must apply to them
      // all.
      if (runs.back().types != runs.front().types) {
         Fail("the type count changed between runs");
      }
   }
   // Each figure is sorted on its own, so the three medians may come from different runs.
   Spread wall = SpreadOf(runs, &Run::wallMillis);
   Spread init = SpreadOf(runs, &Run::initMillis);
   Spread rss = SpreadOf(runs, &Run::peakRssMiB);
   long long types = runs.front().types;

   std::printf("%s: %d runs, %lld types, executable %.2f MiB\n", options.program.c_str(), options.runs, types,
               sizeMiB);
   std::printf("%-24s %12s %12s\n", "", "median", "worst");
   std::printf("%-24s %9.2f ms %9.2f ms\n", "exec to exit", wall.median, wall.worst);
   std::printf("%-24s %9.2f ms %9.2f ms\n", "inside InitTypeSystem", init.median, init.worst);
   // The width is 8 here and 9 above because " MiB" is one character longer than " ms"; both fill
   // the 12-character columns.
   std::printf("%-24s %8.2f MiB %8.2f MiB\n", "peak RSS", rss.median, rss.worst);

   if (!options.csvOut.empty()) {
      // The last two rows are single values rather than medians, though they carry the same run
      // count.
      WriteCsv(options.csvOut, options.runs,
               {{"start/exec_to_exit_median", wall.median, "ms"},
                {"start/exec_to_exit_worst", wall.worst, "ms"},
                {"start/init_type_system_median", init.median, "ms"},
                {"start/init_type_system_worst", init.worst, "ms"},
                {"start/peak_rss_median", rss.median, "MiB"},
                {"start/peak_rss_worst", rss.worst, "MiB"},
                {"start/executable_size", sizeMiB, "MiB"},
                {"start/types", static_cast<double>(types), "types"}});
   }
   return 0;
}
