/*
 * Keeps two maps in step: inode number to node, and (parent, name) to inode number, with each
 * parent's Children counting the names that point into it. Ensure creates nodes; Unlink, Rename,
 * AddName and Relink change names; Forget lowers the kernel's references. Removal ends in
 * DropIfUnused, which detaches and erases an idle node and then rechecks the parents it was named
 * under, so a chain of idle folders can go at once. The root is never erased.
 */
#include "fskit/FsKitInodes.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "base/uUtils.h"

namespace ferrodisk::fskit {

TInodeTable::TInodeTable() {
  TNode& root = FNodes[kRoot];
  root.Ino = kRoot;
  root.Lookups = 1;  // the kernel never forgets the root
  root.Attributes = FILE_ATTRIBUTE_DIRECTORY;
}

TNode* TInodeTable::Find(uint64_t ino) {
  auto it = FNodes.find(ino);
  return it == FNodes.end() ? nullptr : &it->second;
}

const TNode* TInodeTable::Find(uint64_t ino) const {
  auto it = FNodes.find(ino);
  return it == FNodes.end() ? nullptr : &it->second;
}

TNode* TInodeTable::Child(uint64_t parent, const std::string& name) {
  auto it = FNames.find({parent, name});
  return it == FNames.end() ? nullptr : Find(it->second);
}

TNode& TInodeTable::Ensure(uint64_t parent, const std::string& name) {
  if (TNode* node = Child(parent, name)) return *node;
  // Numbers start at 2 and only grow, so the root's 1 and any erased node's number are never
  // handed out again.
  uint64_t ino = FNext++;
  TNode& node = FNodes[ino];
  node.Ino = ino;
  node.Parent = parent;
  node.Name = name;
  FNames[{parent, name}] = ino;
  // The new node has Lookups 0; a caller that does not count a reference must call DropIfUnused,
  // or the node stays.
  if (TNode* p = Find(parent)) ++p->Children;
  return node;
}

std::string TInodeTable::Join(const std::string& dir, const std::string& name) {
  // "\" and "a" give "\a"; "\x" and "a" give "\x\a"; an empty dir gives just the name.
  if (dir.empty() || dir.back() == '\\') return dir + SwapSlashes(name);
  return dir + "\\" + SwapSlashes(name);
}

std::string TInodeTable::PathOf(uint64_t ino) const {
  if (ino == kRoot) return "\\";
  std::vector<const std::string*> parts;
  for (uint64_t cur = ino; cur != kRoot;) {
    auto it = FNodes.find(cur);
    // An unlinked or erased ancestor empties the path too, so nothing below a removed folder has
    // one.
    if (it == FNodes.end() || !it->second.Linked) return {};
    parts.push_back(&it->second.Name);
    cur = it->second.Parent;
  }
  std::string path;
  // Parts were collected leaf first: c under b under a gives [c, b, a], built as "\a\b\c".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "\\" + SwapSlashes(**it);
  return path;
}

void TInodeTable::Detach(TNode& node) {
  if (!node.Linked) return;
  std::vector<TName> names = std::move(node.OtherNames);
  node.OtherNames.clear();
  names.push_back({node.Parent, node.Name});
  node.Linked = false;
  // Parents are checked only after every name is erased and counted off.
  for (const TName& name : names) {
    FNames.erase({name.Parent, name.Name});
    if (TNode* p = Find(name.Parent)) --p->Children;
  }
  for (const TName& name : names) DropIfUnused(name.Parent);
}

void TInodeTable::RemoveName(TNode& node, uint64_t parent, const std::string& name) {
  // A sole name leaves the node unlinked; otherwise its first other name becomes the one paths
  // use.
  if (node.OtherNames.empty()) {
    Detach(node);
    return;
  }
  if (node.Parent == parent && node.Name == name) {
    node.Parent = node.OtherNames.front().Parent;
    node.Name = node.OtherNames.front().Name;
    node.OtherNames.erase(node.OtherNames.begin());
  } else {
    auto it = std::find_if(node.OtherNames.begin(), node.OtherNames.end(),
                           [&](const TName& n) { return n.Parent == parent && n.Name == name; });
    // A name this node does not hold changes nothing.
    if (it == node.OtherNames.end()) return;
    node.OtherNames.erase(it);
  }
  FNames.erase({parent, name});
  if (TNode* p = Find(parent)) {
    --p->Children;
    DropIfUnused(parent);
  }
}

void TInodeTable::Unlink(uint64_t parent, const std::string& name) {
  TNode* node = Child(parent, name);
  if (!node) return;
  uint64_t ino = node->Ino;
  RemoveName(*node, parent, name);
  DropIfUnused(ino);
}

void TInodeTable::Rename(uint64_t parent, const std::string& name, uint64_t newParent,
                         const std::string& newName) {
  TNode* node = Child(parent, name);
  if (!node) return;
  if (parent == newParent && name == newName) return;
  uint64_t ino = node->Ino;
  if (TNode* target = Child(newParent, newName); target && target->Ino == ino) return;  // two names of one file
  // This is the only increment for the arriving name; without it, unlinking a replaced target
  // could drop an otherwise empty newParent.
  if (TNode* np = Find(newParent)) ++np->Children;  // counts the arriving node; keeps newParent
  Unlink(newParent, newName);
  node = Find(ino);
  FNames.erase({parent, name});
  if (TNode* p = Find(parent)) --p->Children;
  if (node->Parent == parent && node->Name == name) {
    node->Parent = newParent;
    node->Name = newName;
  } else {
    for (TName& other : node->OtherNames)
      if (other.Parent == parent && other.Name == name) other = {newParent, newName};
  }
  FNames[{newParent, newName}] = ino;
  // Children of a moved folder need no update: their paths follow the Parent chain.
  DropIfUnused(parent);
}

bool TInodeTable::AddName(uint64_t ino, uint64_t parent, const std::string& name) {
  TNode* node = Find(ino);
  TNode* p = Find(parent);
  // Rejects unknown nodes or parents, unlinked nodes and names already taken.
  if (!node || !p || !node->Linked || FNames.count({parent, name})) return false;
  node->OtherNames.push_back({parent, name});
  FNames[{parent, name}] = ino;
  ++p->Children;
  return true;
}

bool TInodeTable::Relink(uint64_t ino, uint64_t parent, const std::string& name) {
  TNode* node = Find(ino);
  TNode* p = Find(parent);
  // Detach cleared OtherNames, so the node comes back with this one name.
  if (!node || !p || node->Linked || FNames.count({parent, name})) return false;
  node->Parent = parent;
  node->Name = name;
  node->Linked = true;
  FNames[{parent, name}] = ino;
  ++p->Children;
  return true;
}

void TInodeTable::Forget(uint64_t ino, uint64_t count) {
  TNode* node = Find(ino);
  if (!node || ino == kRoot) return;
  // Saturates: forgetting 5 of 3 lookups leaves 0.
  node->Lookups = count >= node->Lookups ? 0 : node->Lookups - count;
  DropIfUnused(ino);
}

void TInodeTable::DropIfUnused(uint64_t ino) {
  if (ino == kRoot) return;
  TNode* node = Find(ino);
  if (!node || node->Lookups > 0 || node->Object || node->Children > 0 || !node->OtherNames.empty()) return;
  Detach(*node);  // may drop the parent too
  FNodes.erase(ino);
}

}  // namespace ferrodisk::fskit
