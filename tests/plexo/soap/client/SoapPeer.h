#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildWithControlSocket.h"
#include "tests/support/TempDir.h"

// tests/plexo/soap/client/soap_peer.py as a child process on 127.0.0.1: it
// answers with the hand-written files of answers/ and records every request
// in a directory of its own. The child ends when its standard input closes,
// so a test that dies leaves nothing behind.
namespace SoapClientTest {

inline std::string ClientSourceDir()
{
   return std::string(OVO_SOURCE_DIR) + "/tests/plexo/soap/client/";
}

inline std::string ReadWholeFile(const std::string& path)
{
   std::ifstream file(path, std::ios::binary);
   std::stringstream text;
   text << file.rdbuf();
   return text.str();
}

class SoapPeer {
public:
   // What the peer recorded of one request.
   struct Recorded {
      bool found = false;
      std::string head;
      std::string body;
      // The peer's own reading, one finding a line.
      std::string check;
      std::string signedInfo;
      std::string signatureValue;
   };

   SoapPeer()
      : child_({"/usr/bin/python3", ClientSourceDir() + "soap_peer.py", ClientSourceDir() + "answers",
                records_.Path()})
   {
      std::string line;
      if (child_.ReadLine(line, std::chrono::seconds(20)) && line.compare(0, 5, "port ") == 0) {
         port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
      }
   }
   SoapPeer(const SoapPeer&) = delete;
   SoapPeer& operator=(const SoapPeer&) = delete;

   bool Started() const { return port_ != 0; }
   uint16_t Port() const { return port_; }

   // The path that makes the peer record under tag and answer status with the
   // answer file ("-": no body), in the modes joined by "+" ("bytewise",
   // "silent", "held", "cookie") or none.
   static std::string PathFor(const std::string& tag, int32_t status, const std::string& answer,
                              const std::string& mode = "")
   {
      return "/" + tag + "/" + std::to_string(status) + "/" + answer + (mode.empty() ? "" : "/" + mode);
   }

   // The answers of tag's service-state resource from now on, one line a ping
   // (see soap_peer.py); written whole, so the peer never reads half of it.
   void SetServicePlan(const std::string& tag, const std::vector<std::string>& lines)
   {
      std::string text;
      for (const std::string& line : lines) {
         text += line + "\n";
      }
      WriteWhole(tag + ".plan", text);
   }

   // Lets the held requests of tag be answered.
   void Release(const std::string& tag) { WriteWhole(tag + ".release", ""); }

   // The head of tag's ping number (from 1), waiting at most limit for it to
   // arrive; empty when it did not.
   std::string Ping(const std::string& tag, int number, std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      std::string path = records_.Path() + "/" + tag + ".ping" + std::to_string(number) + ".head";
      return WaitForFile(path, limit) ? ReadWholeFile(path) : std::string();
   }

   // Whether tag's ping number was answered (or given up) within limit.
   bool PingDone(const std::string& tag, int number, std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      return WaitForFile(records_.Path() + "/" + tag + ".ping" + std::to_string(number) + ".done", limit);
   }

   // The request recorded under tag; its check file is written last, so a
   // request is complete once that exists. Waits at most limit for it.
   Recorded Request(const std::string& tag, std::chrono::milliseconds limit = std::chrono::milliseconds(0))
   {
      Recorded recorded;
      std::string base = records_.Path() + "/" + tag;
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (::access((base + ".check").c_str(), F_OK) != 0) {
         if (std::chrono::steady_clock::now() >= deadline) {
            return recorded;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      recorded.found = true;
      recorded.head = ReadWholeFile(base + ".head");
      recorded.body = ReadWholeFile(base + ".body");
      recorded.check = ReadWholeFile(base + ".check");
      recorded.signedInfo = ReadWholeFile(base + ".signedinfo");
      recorded.signatureValue = ReadWholeFile(base + ".signaturevalue");
      return recorded;
   }

private:
   void WriteWhole(const std::string& name, const std::string& text)
   {
      std::string path = records_.Path() + "/" + name;
      std::ofstream(path + ".tmp", std::ios::binary) << text;
      ::rename((path + ".tmp").c_str(), path.c_str());
   }

   static bool WaitForFile(const std::string& path, std::chrono::milliseconds limit)
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (::access(path.c_str(), F_OK) != 0) {
         if (std::chrono::steady_clock::now() >= deadline) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
   }

   OvoTest::TempDir records_;
   // After records_, which it writes into: started after it and ended before it.
   OvoTest::ChildWithControlSocket child_;
   uint16_t port_ = 0;
};

} // namespace SoapClientTest
