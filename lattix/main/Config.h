#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// A configuration: a main tree (loaded from and saved to a backend) and a
// defaults tree in memory. Reads fall back from the main tree to the
// defaults; writes go to the main tree; only the main tree is saved.
// Paths are slash separated; 'name[index]' selects a repeated element.
class Config : public virtual Lattix::Object {
public:
   class View;

   virtual void Load() = 0;
   // False when nothing was written.
   virtual bool Save() = 0;
   // True for the scratch configuration only.
   virtual bool IsScratch() = 0;
   // False for every configuration of this layer.
   virtual bool IsReadOnly() = 0;
   // Each returns whether the path exists; the view is set in every case.
   virtual bool GetRootView(Lattix::Ref<View>& view) = 0;
   virtual bool GetView(const std::string& path, Lattix::Ref<View>& view) = 0;
   virtual bool GetView(const char* path, Lattix::Ref<View>& view) = 0;
   // Views whose own tree is the defaults tree.
   virtual void GetDefaultsRootView(Lattix::Ref<View>& view) = 0;
   virtual bool GetDefaultsView(const std::string& path, Lattix::Ref<View>& view) = 0;
};

// A position in a configuration. The getters return false for an absent (or,
// typed, empty) value and leave the output alone; a malformed value throws
// Lattix::NumberFormatException.
class Config::View : public virtual Lattix::Object {
public:
   virtual bool Get(const std::string& path, int32_t& value) = 0;
   virtual bool Get(const char* path, int32_t& value) = 0;
   virtual bool Get(const std::string& path, uint32_t& value) = 0;
   virtual bool Get(const char* path, uint32_t& value) = 0;
   virtual bool Get(const std::string& path, int64_t& value) = 0;
   virtual bool Get(const char* path, int64_t& value) = 0;
   virtual bool Get(const std::string& path, bool& value) = 0;
   virtual bool Get(const char* path, bool& value) = 0;
   virtual bool Get(const std::string& path, double& value) = 0;
   virtual bool Get(const char* path, double& value) = 0;
   virtual bool Get(const std::string& path, std::string& value) = 0;
   virtual bool Get(const char* path, std::string& value) = 0;

   virtual void Set(const std::string& path, const std::string& value) = 0;
   virtual void Set(const char* path, const std::string& value) = 0;
   virtual void Set(const std::string& path, const char* value) = 0;
   virtual void Set(const char* path, const char* value) = 0;
   virtual void Set(const std::string& path, int32_t value) = 0;
   virtual void Set(const char* path, int32_t value) = 0;
   virtual void Set(const std::string& path, int64_t value) = 0;
   virtual void Set(const char* path, int64_t value) = 0;
   virtual void Set(const std::string& path, bool value) = 0;
   virtual void Set(const char* path, bool value) = 0;
   virtual void Set(const std::string& path, double value) = 0;
   virtual void Set(const char* path, double value) = 0;

   // Empty ancestors left behind are removed too.
   virtual bool Remove(const std::string& path) = 0;
   virtual bool Remove(const char* path) = 0;
   virtual bool Exists(const std::string& path) = 0;
   virtual bool Exists(const char* path) = 0;
   virtual bool GetView(const std::string& path, Lattix::Ref<View>& view) = 0;
   virtual bool GetView(const char* path, Lattix::Ref<View>& view) = 0;
   // Replaces the subtree at the path by a copy of the other view's subtree.
   virtual void Replace(const std::string& path, View* other) = 0;
   virtual void Merge(View* other, bool keepExisting) = 0;
   // Display names ('name' or 'name[index]') of the main tree's children.
   virtual bool GetChildren(const std::string& path, std::list<std::string>& children) = 0;
   virtual bool GetChildren(const std::string& path, const std::string& name,
                            std::list<std::string>& children) = 0;
   // Moves the other configuration's main tree to a new node at the path.
   virtual void Attach(const std::string& path, Config* config) = 0;
   // A free index for the element named at the end of the path.
   virtual void NextIndex(const std::string& path, std::string& index) = 0;
};

void CreateScratchConfig(Lattix::Ref<Config>& config);

// Flag bits of CreateFileConfig.
enum : uint32_t {
   CONFIG_FILE_COMPACT = 1,  // written without indentation
   CONFIG_FILE_GZIP = 2,     // stored gzip-compressed as path + ".gz"
};

// A negative buffer size means 32768 bytes. Nothing is read until Load. Load
// refuses (XMLParseException) a document nested deeper than 64 elements.
void CreateFileConfig(const std::string& path, int32_t bufferSize, uint32_t flags,
                      Lattix::Ref<Config>& config);
// The caller keeps the string alive as long as the configuration; Save
// replaces it.
void CreateXmlConfigFromString(std::string& text, Lattix::Ref<Config>& config,
                               bool parserLimits = false);

} // namespace Service
} // namespace Lattix
