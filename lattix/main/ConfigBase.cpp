#include "lattix/main/ConfigBase.h"

#include <algorithm>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Service {

typedef ConfigBase::Node Node;

namespace {

struct PathElement {
   std::string name;
   Lattix::Optional<std::string> index;
};

// Empty elements are skipped; 'name[index]' must end with ']'.
std::vector<PathElement> ParsePath(const std::string& path)
{
   std::vector<PathElement> elements;
   size_t position = 0;
   while (position <= path.size()) {
      size_t slash = path.find('/', position);
      size_t end = slash == std::string::npos ? path.size() : slash;
      if (end > position) {
         std::string text = path.substr(position, end - position);
         size_t bracket = text.find('[');
         PathElement element;
         if (bracket == std::string::npos) {
            element.name = text;
         } else {
            if (text.back() != ']') {
               throw Lattix::InvalidArgumentException();
            }
            element.name = text.substr(0, bracket);
            element.index = text.substr(bracket + 1, text.size() - bracket - 2);
         }
         elements.push_back(element);
      }
      if (slash == std::string::npos) {
         break;
      }
      position = slash + 1;
   }
   return elements;
}

// Sibling order: name, then no index before any index, then index.
int Compare(const std::string& name, const Lattix::Optional<std::string>& index,
            const Node* node)
{
   int byName = name.compare(node->name);
   if (byName != 0) {
      return byName;
   }
   if (!index.IsSet() || !node->index.IsSet()) {
      return (index.IsSet() ? 1 : 0) - (node->index.IsSet() ? 1 : 0);
   }
   return index.GetValue().compare(node->index.GetValue());
}

bool SortsBefore(const Node* left, const Node* right)
{
   return Compare(left->name, left->index, right) < 0;
}

std::vector<Lattix::Ref<Node>>::iterator LowerBound(Node* node, const std::string& name,
                                                    const Lattix::Optional<std::string>& index)
{
   return std::lower_bound(node->children.begin(), node->children.end(), name,
                           [&index](const Lattix::Ref<Node>& child, const std::string& key) {
                              return Compare(key, index, child.Get()) > 0;
                           });
}

void Detach(Node* node)
{
   ConfigBase::Clear(node);
   if (node->parent) {
      ConfigBase::RemoveChild(node->parent.Get(), node);
   }
   node->attached = false;
}

Lattix::Ref<Node> CopyOf(Node* source)
{
   Lattix::Ref<Node> copy(new Node(source->name, source->index));
   copy->value = source->value;
   return copy;
}

// Walks both sorted child lists together into merged; new copies are also
// listed in copies.
void MergeChildren(Node* target, Node* source, bool keepExisting,
                   std::vector<Lattix::Ref<Node>>& merged, std::vector<Lattix::Ref<Node>>& copies)
{
   auto targetChild = target->children.begin();
   auto sourceChild = source->children.begin();
   while (targetChild != target->children.end() || sourceChild != source->children.end()) {
      bool takeTarget = sourceChild == source->children.end() ||
                        (targetChild != target->children.end() &&
                         SortsBefore(targetChild->Get(), sourceChild->Get()));
      if (takeTarget) {
         merged.push_back(*targetChild++);
         continue;
      }
      bool equal = targetChild != target->children.end() &&
                   !SortsBefore(sourceChild->Get(), targetChild->Get());
      if (equal) {
         ConfigBase::Merge(targetChild->Get(), sourceChild->Get(), keepExisting);
         merged.push_back(*targetChild++);
         ++sourceChild;
         continue;
      }
      Lattix::Ref<Node> copy(new Node((*sourceChild)->name, (*sourceChild)->index));
      ConfigBase::CopyFrom(copy.Get(), sourceChild->Get());
      copy->parent = target;
      copies.push_back(copy);
      merged.push_back(copy);
      ++sourceChild;
   }
}

} // namespace

ConfigBase::Node::Node(const std::string& nodeName, const Lattix::Optional<std::string>& nodeIndex)
   : name(nodeName), index(nodeIndex)
{
}

std::string ConfigBase::Node::GetDisplayName() const
{
   if (!index.IsSet()) {
      return name;
   }
   return name + "[" + index.GetValue() + "]";
}

Node* ConfigBase::FindChild(Node* node, const std::string& name,
                            const Lattix::Optional<std::string>& index)
{
   auto found = LowerBound(node, name, index);
   if (found == node->children.end() || Compare(name, index, found->Get()) != 0) {
      return nullptr;
   }
   return found->Get();
}

Node* ConfigBase::Find(Node* start, const std::string& path)
{
   Node* node = start;
   for (const PathElement& element : ParsePath(path)) {
      node = FindChild(node, element.name, element.index);
      if (node == nullptr) {
         return nullptr;
      }
   }
   return node;
}

std::pair<Node*, bool> ConfigBase::CreatePath(Node* start, const std::string& path)
{
   LATTIX_ASSERT(start != nullptr);
   std::vector<PathElement> elements = ParsePath(path);
   Node* node = start;
   size_t next = 0;
   for (; next < elements.size(); ++next) {
      Node* child = FindChild(node, elements[next].name, elements[next].index);
      if (child == nullptr) {
         break;
      }
      node = child;
   }
   if (next == elements.size()) {
      return std::make_pair(node, false);
   }
   Lattix::Ref<Node> firstAdded;
   try {
      for (; next < elements.size(); ++next) {
         if (node->HasValue()) {
            throw Lattix::InvalidArgumentException(
               Lattix::FormatToString("Cannot create path %1. Element %2 already has value %3",
                                      path, node->GetDisplayName(), node->value.GetValue()));
         }
         Lattix::Ref<Node> child(new Node(elements[next].name, elements[next].index));
         AddChild(node, child.Get());
         if (!firstAdded) {
            firstAdded = child;
         }
         node = child.Get();
      }
   } catch (const Lattix::Exception&) {
      if (firstAdded) {
         Detach(firstAdded.Get());
      }
      throw;
   }
   return std::make_pair(node, true);
}

void ConfigBase::AddChild(Node* node, Node* child)
{
   LATTIX_ASSERT(!child->parent);
   LATTIX_ASSERT(!node->HasValue());
   auto place = LowerBound(node, child->name, child->index);
   if (place != node->children.end() && Compare(child->name, child->index, place->Get()) == 0) {
      throw Lattix::InvalidArgumentException();
   }
   node->children.insert(place, Lattix::Ref<Node>(child));
   child->parent = node;
}

void ConfigBase::RemoveChild(Node* node, Node* child)
{
   auto found = std::find(node->children.begin(), node->children.end(), child);
   LATTIX_ASSERT(found != node->children.end());
   Lattix::Ref<Node> held(child);
   node->children.erase(found);
   child->parent = nullptr;
}

void ConfigBase::SetValue(Node* node, const std::string& text)
{
   LATTIX_ASSERT(!node->HasChildren());
   node->value = text;
}

// Breaks the parent-child references from the last child to the first.
void ConfigBase::Clear(Node* node)
{
   if (node->HasValue()) {
      node->value.Reset();
      return;
   }
   while (!node->children.empty()) {
      Lattix::Ref<Node> child = node->children.back();
      node->children.pop_back();
      child->parent = nullptr;
      Clear(child.Get());
      child->attached = false;
   }
}

// Ancestors that would be left without children go with the node.
bool ConfigBase::Remove(Node* start, const std::string& path)
{
   Lattix::Ref<Node> node(Find(start, path));
   if (!node) {
      return false;
   }
   while (node->parent && node->parent->children.size() == 1) {
      node = node->parent;
   }
   Clear(node.Get());
   if (node->parent) {
      RemoveChild(node->parent.Get(), node.Get());
      node->attached = false;
   }
   return true;
}

void ConfigBase::CopyFrom(Node* target, Node* source)
{
   if (source->HasValue()) {
      target->value = source->value;
      return;
   }
   for (const Lattix::Ref<Node>& child : source->children) {
      Lattix::Ref<Node> copy = CopyOf(child.Get());
      AddChild(target, copy.Get());
      if (child->HasChildren()) {
         CopyFrom(copy.Get(), child.Get());
      }
   }
}

void ConfigBase::MoveFrom(Node* target, Node* source)
{
   if (source->HasValue()) {
      target->value = source->value;
      source->value.Reset();
      return;
   }
   for (const Lattix::Ref<Node>& child : source->children) {
      child->parent = target;
      target->children.push_back(child);
   }
   source->children.clear();
}

void ConfigBase::Merge(Node* target, Node* source, bool keepExisting)
{
   if (target->HasValue()) {
      if (source->HasChildren()) {
         throw Lattix::InvalidArgumentException(
            Lattix::FormatToString("merge target expected a value at %1", target->name));
      }
      if (source->HasValue() && !keepExisting) {
         target->value = source->value;
      }
      return;
   }
   if (source->HasValue()) {
      throw Lattix::InvalidArgumentException(
         Lattix::FormatToString("merge target did not expect a value at %1", target->name));
   }
   std::vector<Lattix::Ref<Node>> merged;
   std::vector<Lattix::Ref<Node>> copies;
   merged.reserve(target->children.size() + source->children.size());
   try {
      MergeChildren(target, source, keepExisting, merged, copies);
   } catch (...) {
      // Copies that never joined the tree would keep their subtrees alive.
      for (const Lattix::Ref<Node>& copy : copies) {
         Clear(copy.Get());
      }
      throw;
   }
   target->children.swap(merged);
}

// ---- ConfigBase

ConfigBase::ConfigBase(ConfigBackend* backend) : backend_(backend)
{
   Lattix::Optional<std::string> noIndex;
   Lattix::Ref<Node> mainRoot(new Node("", noIndex));
   Lattix::Ref<Node> defaultsRoot(new Node("", noIndex));
   rootView_ = new ViewBase("/", separator_, mainRoot.Get(), defaultsRoot.Get());
}

ConfigBase::~ConfigBase()
{
   if (rootView_) {
      Clear(rootView_->GetMainRoot());
      Clear(rootView_->GetDefaultsRoot());
   }
   rootView_ = nullptr;
   backend_ = nullptr;
}

Node* ConfigBase::GetMainRoot() const { return rootView_->GetMainRoot(); }

void ConfigBase::SetDefaults(Config::View* view)
{
   LATTIX_ASSERT(view != nullptr);
   Lattix::Ref<View> defaults;
   GetDefaultsRootView(defaults);
   defaults->Replace("/", view);
}

bool ConfigBase::GetRootView(Lattix::Ref<View>& view) { return rootView_->GetView("", view); }

bool ConfigBase::GetView(const std::string& path, Lattix::Ref<View>& view)
{
   return rootView_->GetView(path, view);
}

bool ConfigBase::GetView(const char* path, Lattix::Ref<View>& view)
{
   return rootView_->GetView(std::string(path), view);
}

void ConfigBase::GetDefaultsRootView(Lattix::Ref<View>& view)
{
   rootView_->GetDefaultsView("", view);
}

bool ConfigBase::GetDefaultsView(const std::string& path, Lattix::Ref<View>& view)
{
   return rootView_->GetDefaultsView(path, view);
}

} // namespace Service
} // namespace Lattix
