// The pivot chain on a SAW-tree: a balanced binary tree over the walk whose
// leaves are its bonds and whose inner nodes hold, in their own frame, the
// end point and bounding box of their subwalk and the lattice symmetry that
// turns their right part against their left. A pivot changes O(log N)
// symmetries; the self-avoidance test compares the bounding boxes of the
// O(log N) parts on either side of the pivot and descends only where they
// meet, so an attempt costs far less than the N of a plain walk.
//
// This class picks the tree of the lattice's dimension (a plane's walks keep
// two coordinates per point, half the work of three) and forwards to it;
// long loops reach the tree itself through visit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "geometry/vec3d.hpp"
#include "pivot/saw_tree.hpp"

namespace sorvel {

class pivot_tree_t {
 public:
  /// A chain in the self-avoiding walk `points` of the lattice `steps`;
  /// std::invalid_argument when it is not one.
  pivot_tree_t(const std::vector<vec3D_t<int>>& steps, const std::vector<vec3D_t<int>>& points);
  /// A chain in the straight walk of `monomers` sites (at least two) from
  /// the origin along steps[0]; needs no check.
  pivot_tree_t(const std::vector<vec3D_t<int>>& steps, std::size_t monomers);

  /// The walk from the origin whose bonds are `head` and then `tail` turned
  /// by the first symmetry of `order` (identities skipped) that keeps it
  /// self-avoiding, when one does; each of `head` and `tail` must be the
  /// step indices of a self-avoiding walk. The join is a pivot at the joint,
  /// tested by the tree itself: no site is held as coordinates.
  static bool join(const std::vector<vec3D_t<int>>& steps, std::vector<std::uint8_t> head,
                   const std::vector<std::uint8_t>& tail, const std::vector<std::uint8_t>& order,
                   std::vector<pivot_tree_t>& out);

  /// The chain that state() described, node for node (see saw_tree_t);
  /// std::invalid_argument when the state cannot be one of `steps`.
  static pivot_tree_t restored(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& first,
                               const std::vector<std::uint8_t>& leaves,
                               const std::vector<std::uint8_t>& turns);
  /// The tree as it stands: site 0, with every leaf and every node's turn.
  vec3D_t<int> state(std::vector<std::uint8_t>& leaves, std::vector<std::uint8_t>& turns) const;

  /// Calls f with the tree itself (saw_tree_t<2> or saw_tree_t<3>).
  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), tree_);
  }
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), tree_);
  }

  /// Makes one attempt; true when it was accepted.
  bool attempt(const pivot_move_t& move) {
    return visit([&](auto& t) { return t.attempt(move); });
  }
  /// Makes one local attempt (after enable_local); true when it was accepted.
  bool attempt(const local_move_t& move) {
    return visit([&](auto& t) { return t.attempt(move); });
  }
  /// Prepares local moves of `bonds` bonds (at most monomers - 1 are used).
  void enable_local(int bonds) {
    visit([&](auto& t) { t.enable_local(bonds); });
  }
  /// Bonds a local move re-draws; 0 before enable_local.
  int local_bonds() const {
    return visit([](const auto& t) { return t.local_bonds(); });
  }
  /// Number of bonds of each class of steps (see step_classes).
  const std::vector<std::size_t>& kind_counts() const {
    return visit([](const auto& t) -> const std::vector<std::size_t>& { return t.kind_counts(); });
  }
  std::size_t monomers() const {
    return visit([](const auto& t) { return t.monomers(); });
  }
  const symmetry_group_t& group() const {
    return visit([](const auto& t) -> const symmetry_group_t& { return t.group(); });
  }
  /// Squared end-to-end distance, from the root: O(1).
  double r2() const {
    return visit([](const auto& t) { return t.r2(); });
  }
  /// Squared radius of gyration, from the root's position sums: O(1) while
  /// they are kept (see track_sums), else O(N) once to rebuild them.
  double rg2() const {
    return visit([](const auto& t) { return t.rg2(); });
  }
  /// Keep the position sums for Rg^2 up to date on every accepted move.
  void track_sums(bool on) {
    visit([&](auto& t) { t.track_sums(on); });
  }
  /// The current walk, site by site: O(N).
  std::vector<vec3D_t<int>> points() const {
    return visit([](const auto& t) { return t.points(); });
  }
  /// Site 0, with the step index of every bond written to bonds[1 .. N-1]
  /// (bonds[0] is overwritten too).
  vec3D_t<int> compact_walk(std::uint8_t* bonds) const {
    return visit([&](const auto& t) { return t.compact_walk(bonds); });
  }
  /// Bytes the chain holds for its walk.
  std::size_t memory_bytes() const {
    return visit([](const auto& t) { return t.memory_bytes(); });
  }

 private:
  pivot_tree_t(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& first,
               const std::vector<std::uint8_t>& bonds);
  pivot_tree_t(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& first,
               const std::vector<std::uint8_t>& leaves, const std::vector<std::uint8_t>& turns);

  std::variant<saw_tree_t<2>, saw_tree_t<3>> tree_;
};

}  // namespace sorvel
