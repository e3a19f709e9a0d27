#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/ConfigBackend.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// The common implementation of configurations: the two trees, the root view
// over them, the backend, and the operations on tree nodes.
class ConfigBase : public Config, public Lattix::ObjectImpl {
public:
   // A node holds a value or children, never both. Siblings are kept sorted by
   // name, then (no index first) by index, and never share a (name, index).
   class Node : public Lattix::ObjectImpl {
   public:
      Node(const std::string& nodeName, const Lattix::Optional<std::string>& nodeIndex);

      // The name, or 'name[index]'.
      std::string GetDisplayName() const;
      bool HasValue() const { return value.IsSet(); }
      bool HasChildren() const { return !children.empty(); }

      std::string name;
      Lattix::Optional<std::string> index;
      Lattix::Optional<std::string> value;
      Lattix::Ref<Node> parent;
      std::vector<Lattix::Ref<Node>> children;
      bool attached = true;

   protected:
      ~Node() override = default;
   };

   class ViewBase;

   static Node* FindChild(Node* node, const std::string& name,
                          const Lattix::Optional<std::string>& index);
   static Node* Find(Node* start, const std::string& path);
   // The node at the path and whether anything was created; a failed creation
   // leaves the tree as before.
   static std::pair<Node*, bool> CreatePath(Node* start, const std::string& path);
   static void AddChild(Node* node, Node* child);
   static void RemoveChild(Node* node, Node* child);
   static void SetValue(Node* node, const std::string& text);
   static void Clear(Node* node);
   static bool Remove(Node* start, const std::string& path);
   static void CopyFrom(Node* target, Node* source);
   static void MoveFrom(Node* target, Node* source);
   static void Merge(Node* target, Node* source, bool keepExisting);

   // The defaults tree becomes a copy of the view's tree.
   void SetDefaults(Config::View* view);

   bool GetRootView(Lattix::Ref<View>& view) override;
   bool GetView(const std::string& path, Lattix::Ref<View>& view) override;
   bool GetView(const char* path, Lattix::Ref<View>& view) override;
   void GetDefaultsRootView(Lattix::Ref<View>& view) override;
   bool GetDefaultsView(const std::string& path, Lattix::Ref<View>& view) override;

protected:
   explicit ConfigBase(ConfigBackend* backend);
   ~ConfigBase() override;

   Node* GetMainRoot() const;

   Lattix::Ref<ViewBase> rootView_;
   Lattix::Ref<ConfigBackend> backend_;
   std::string separator_ = "/";
};

// The one implementation of views: a path and the two roots, with the nodes
// last resolved at that path remembered.
class ConfigBase::ViewBase : public Config::View, public Lattix::ObjectImpl {
public:
   ViewBase(const std::string& path, const std::string& separator, Node* mainRoot,
            Node* defaultsRoot);

   bool Get(const std::string& path, int32_t& value) override;
   bool Get(const char* path, int32_t& value) override { return Get(std::string(path), value); }
   bool Get(const std::string& path, uint32_t& value) override;
   bool Get(const char* path, uint32_t& value) override { return Get(std::string(path), value); }
   bool Get(const std::string& path, int64_t& value) override;
   bool Get(const char* path, int64_t& value) override { return Get(std::string(path), value); }
   bool Get(const std::string& path, bool& value) override;
   bool Get(const char* path, bool& value) override { return Get(std::string(path), value); }
   bool Get(const std::string& path, double& value) override;
   bool Get(const char* path, double& value) override { return Get(std::string(path), value); }
   bool Get(const std::string& path, std::string& value) override;
   bool Get(const char* path, std::string& value) override { return Get(std::string(path), value); }

   void Set(const std::string& path, const std::string& value) override;
   void Set(const char* path, const std::string& value) override { Set(std::string(path), value); }
   void Set(const std::string& path, const char* value) override { Set(path, std::string(value)); }
   void Set(const char* path, const char* value) override
   {
      Set(std::string(path), std::string(value));
   }
   void Set(const std::string& path, int32_t value) override;
   void Set(const char* path, int32_t value) override { Set(std::string(path), value); }
   void Set(const std::string& path, int64_t value) override;
   void Set(const char* path, int64_t value) override { Set(std::string(path), value); }
   void Set(const std::string& path, bool value) override;
   void Set(const char* path, bool value) override { Set(std::string(path), value); }
   void Set(const std::string& path, double value) override;
   void Set(const char* path, double value) override { Set(std::string(path), value); }

   bool Remove(const std::string& path) override;
   bool Remove(const char* path) override { return Remove(std::string(path)); }
   bool Exists(const std::string& path) override;
   bool Exists(const char* path) override { return Exists(std::string(path)); }
   bool GetView(const std::string& path, Lattix::Ref<View>& view) override;
   bool GetView(const char* path, Lattix::Ref<View>& view) override
   {
      return GetView(std::string(path), view);
   }
   void Replace(const std::string& path, View* other) override;
   void Merge(View* other, bool keepExisting) override;
   bool GetChildren(const std::string& path, std::list<std::string>& children) override;
   bool GetChildren(const std::string& path, const std::string& name,
                    std::list<std::string>& children) override;
   void Attach(const std::string& path, Config* config) override;
   void NextIndex(const std::string& path, std::string& index) override;

   // The main tree's node at the view's path, or null.
   Node* GetNode();
   bool GetDefaultsView(const std::string& path, Lattix::Ref<View>& view);

   Node* GetMainRoot() const { return mainRoot_.Get(); }
   Node* GetDefaultsRoot() const { return defaultsRoot_.Get(); }

protected:
   ~ViewBase() override = default;

private:
   Node* GetDefaultsNode();
   // The view's node, created when missing, then the path below it.
   Node* CreateBelow(const std::string& path);
   // The text at the path, main tree first; false when absent or, with
   // emptyIsAbsent, empty.
   bool GetText(const std::string& path, std::string& text, bool emptyIsAbsent);

   Lattix::Ref<Node> mainNode_;
   Lattix::Ref<Node> defaultsNode_;
   Lattix::Ref<Node> mainRoot_;
   Lattix::Ref<Node> defaultsRoot_;
   std::string path_;
   std::string separator_;
};

} // namespace Service
} // namespace Lattix
