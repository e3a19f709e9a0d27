#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace OvoTest {

// A fresh directory under the system's temporary directory, removed with its
// contents by the process that made it (a forked child that exits leaves it).
class TempDir {
public:
   TempDir() : TempDir((std::filesystem::temp_directory_path() / "ovo-test-XXXXXX").string()) {}
   // pattern ends in "XXXXXX", as mkdtemp wants.
   explicit TempDir(std::string pattern) : owner_(getpid())
   {
      if (mkdtemp(pattern.data()) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      path_ = pattern;
   }
   ~TempDir()
   {
      if (getpid() != owner_) {
         return;
      }
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::string& Path() const { return path_; }
   std::string File(const std::string& name) const { return path_ + "/" + name; }

   std::string Write(const std::string& name, const std::string& contents) const
   {
      std::string file = File(name);
      WriteFile(file, contents);
      return file;
   }

   // Replaces the file's contents.
   static void WriteFile(const std::string& file, const std::string& contents)
   {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << contents;
   }

   static std::string Read(const std::string& file)
   {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

private:
   pid_t owner_;
   std::string path_;
};

} // namespace OvoTest
