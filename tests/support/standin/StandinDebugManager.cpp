/*
 * Answers the cluster file layer's fault-tag queries from control files, read anew on each query,
 * so a fault can be switched while the process runs.
 */
#include "tests/support/standin/StandinDebugManager.h"

#include <string>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

constexpr const char* kWritesFailTag = "ClusterFileIO_WritesFail";

class StandinDebugTags final : public Ivex::Cluster::ClusterFileIO::DebugTagSource {
public:
   bool IsTagEnabled(const std::string& tag) override { return !ReadControl(tag).empty(); }

   void GetTagData(const std::string& tag, Lattix::Ref<Ivex::DebugData>& out) override
   {
      std::string code = ReadControl(tag);
      // The file may have been emptied since IsTagEnabled was asked, so the code is checked again
      // here.
      if (code.empty()) {
         out = nullptr;
         return;
      }
      Lattix::Ref<Ivex::ClusterFileIODebugData> data(Ivex::ClusterFileIODebugData::Create());
      // Any tag other than the write one is answered with a read error code.
      if (tag == kWritesFailTag) {
         data->SetWriteErrorCode(code);
      } else {
         data->SetReadErrorCode(code);
      }
      out = data.Get();
   }
};

} // namespace

void InstallStandinDebugManager()
{
   static StandinDebugTags* tags = new StandinDebugTags;
   Ivex::Cluster::ClusterFileIO::SetDebugTagSource(tags);
}

} // namespace OvoStandin
