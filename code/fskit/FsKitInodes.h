// The volume's inode table: inode numbers handed to the kernel, their names, lookup counts and
// open objects. Paths are built from the parent chain, so a rename moves a whole subtree at once.
// A file the volume linked itself (link(2)) has one node with several names, so the kernel sees
// one inode: one size, one page cache, and rename(2) between two of its names does nothing.
// Only the dispatcher thread touches it (no lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fskit/FsKit.h"

namespace ferrodisk::fskit {

// An open object: one per inode while any handle is open, shared by all of them.
struct TOpenObject {
  TFileInfo Info;
  int Handles = 0;          // open kernel handles plus calls that opened it for a moment
  bool DeletePending = false;
};

struct TName {
  uint64_t Parent = 0;
  std::string Name;
};

struct TNode {
  uint64_t Ino = 0;
  uint64_t Parent = 0;      // the first name: the one paths of the node are built from
  std::string Name;
  std::vector<TName> OtherNames;  // hard links the volume made (files only)
  uint64_t Lookups = 0;     // the kernel's references (lookup, create, readdirplus)
  bool Linked = true;       // false once unlinked or replaced: no name any more
  uint32_t Attributes = 0;  // last Windows attributes reported
  // The size last reported with them (-1: none, or changed through the volume since) and
  // when, for readers to trust for as long as the kernel trusts the attributes.
  int64_t EndOfFile = -1;
  std::chrono::steady_clock::time_point InfoTime{};
  int Children = 0;         // linked children that name this node as parent
  // A folder: until when the listing the kernel keeps of it (its readdir cache) may serve
  // the next opendir; unset while it keeps none or the folder changed through the volume.
  std::chrono::steady_clock::time_point ListingUntil{};
  // A folder changed through the volume since its attributes were last given: the kernel
  // dropped them, and would ask for them again before using a cached listing.
  bool AttributesDropped = false;
  std::unique_ptr<TOpenObject> Object;
  // Names of the node on the volume (0 once unlinked).
  size_t NameCount() const { return Linked ? 1 + OtherNames.size() : 0; }
};

class TInodeTable {
 public:
  static constexpr uint64_t kRoot = 1;
  TInodeTable();

  TNode* Find(uint64_t ino);
  const TNode* Find(uint64_t ino) const;
  // The linked child (parent, name), or nullptr.
  TNode* Child(uint64_t parent, const std::string& name);
  // The child, created when missing (Lookups 0).
  TNode& Ensure(uint64_t parent, const std::string& name);
  // Volume path of a linked node: "\" for the root, "\a\b" below it; empty when unlinked.
  // Nodes hold the names the kernel uses; a "\" in one goes into the path as "/".
  std::string PathOf(uint64_t ino) const;
  static std::string Join(const std::string& dir, const std::string& name);
  // The child loses its name (unlink, or replaced by a rename); kept while referenced. A node
  // with other names keeps them and stays linked.
  void Unlink(uint64_t parent, const std::string& name);
  // Moves (parent, name) to (newParent, newName); an existing target is unlinked first.
  void Rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName);
  // A linked node gets (parent, name) as one more name (a hard link); false when it is taken.
  bool AddName(uint64_t ino, uint64_t parent, const std::string& name);
  // Gives an unlinked node a name again (unless the name is taken meanwhile).
  bool Relink(uint64_t ino, uint64_t parent, const std::string& name);
  void Forget(uint64_t ino, uint64_t count);
  // Drops a node nobody refers to any more (no lookups, no open object, no children). A node
  // with several names stays: the names must keep sharing one inode when looked up again.
  void DropIfUnused(uint64_t ino);
  size_t Size() const { return FNodes.size(); }
  template <class F> void ForEachOpen(F&& f) {
    for (auto& [ino, node] : FNodes)
      if (node.Object) f(node);
  }

 private:
  void Detach(TNode& node);  // every name
  void RemoveName(TNode& node, uint64_t parent, const std::string& name);
  std::unordered_map<uint64_t, TNode> FNodes;
  std::map<std::pair<uint64_t, std::string>, uint64_t> FNames;
  uint64_t FNext = 2;
};

}  // namespace ferrodisk::fskit
