// The SAW-tree of one dimension D (2: walks in a plane, 3: in space): a
// balanced binary tree over the walk whose leaves are its bonds and whose
// inner nodes hold, in their own frame, the end point and bounding box of
// their subwalk and the lattice symmetry that turns their right part against
// their left (position sums for Rg^2 live apart and only while asked for).
//
// A box is kept as 2D integers (lo_0 .. lo_{D-1}, -hi_0 .. -hi_{D-1}): in
// that form a signed permutation of the axes only permutes the entries (the
// sign moves an entry between the lo and -hi halves), placing a box is one
// gather and one add, and two boxes are disjoint when some sum
// a.lo_i + b.(-hi)_i or b.lo_i + a.(-hi)_i is positive: no branch depends on
// the random symmetry drawn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/vec3d.hpp"
#include "lattice/symmetry.hpp"
#include "pivot/huge_pages.hpp"
#include "pivot/pivot_local.hpp"
#include "pivot/pivot_moves.hpp"

namespace sorvel {

template <int D>
class saw_tree_t {
 public:
  using point_t = std::array<int, D>;
  using box_t = std::array<int, 2 * D>;

  /// A tree over the walk from `first` whose bond j + 1 is step bonds[j].
  saw_tree_t(const std::vector<vec3D_t<int>>& steps, symmetry_group_t group,
             const vec3D_t<int>& first, const std::vector<std::uint8_t>& bonds);

  bool attempt(const pivot_move_t& move);
  bool attempt(const local_move_t& move);
  void enable_local(int bonds);
  int local_bonds() const { return local_ ? local_->bonds() : 0; }
  const std::vector<std::size_t>& kind_counts() const { return kinds_; }
  std::size_t monomers() const { return leaf_.size(); }
  const symmetry_group_t& group() const { return group_; }
  double r2() const;
  double rg2() const;
  /// Keep the position sums up to date on every accepted move (true), or
  /// let them go stale and rebuild them, in O(N), when rg2 asks (false).
  void track_sums(bool on);
  std::vector<vec3D_t<int>> points() const;
  /// Site 0, with the step index of every bond written to bonds[1 .. N-1]
  /// (bonds[0] is overwritten too): one byte per site instead of twelve.
  vec3D_t<int> compact_walk(std::uint8_t* bonds) const;
  std::size_t memory_bytes() const {
    return leaf_.capacity() + node_.capacity() * sizeof(node_t) + sums_.capacity() * sizeof(sums_t);
  }

 private:
  struct node_t {
    point_t end;            // last site, from the site before the first
    box_t box;              // of the sites, same origin
    std::uint8_t turn = 0;  // symmetry of the right part against the left
  };
  struct sums_t {
    std::array<double, D> s{};  // sum of the sites
    double s2 = 0;              // sum of their squared lengths
  };
  // A subwalk [lo, hi) of leaves placed in the lattice: `frame` turns its
  // own coordinates into the walk's, `start` is the site before its first leaf.
  struct part_t {
    std::size_t lo, hi;
    std::uint8_t frame;
    point_t start;
  };
  // How group element g acts: on points (sign * coordinate perm[i]) and on
  // boxes (entry l of the image is entry lane[l] of the box).
  struct action_t {
    std::array<std::uint8_t, D> perm;
    std::array<int, D> sign;
    std::array<std::uint8_t, 2 * D> lane;
  };

  static std::size_t middle(std::size_t lo, std::size_t hi) { return lo + (hi - lo) / 2; }
  // The hot helpers of the intersection test, inlined into it.
  [[gnu::always_inline]] inline point_t apply(std::uint8_t g, const point_t& p) const;
  [[gnu::always_inline]] inline box_t placed_box(const part_t& p) const;
  [[gnu::always_inline]] inline const point_t& end_of(std::size_t lo, std::size_t hi) const;
  void update(std::size_t lo, std::size_t hi);
  void update_sums(std::size_t lo, std::size_t hi) const;
  void build(std::size_t lo, std::size_t hi);
  void build_sums(std::size_t lo, std::size_t hi) const;
  void fresh_sums() const;
  bool meets(const part_t& a, const box_t& box_a, const part_t& b, const box_t& box_b) const;
  [[gnu::always_inline]] inline void split(const part_t& p, part_t& left, part_t& right) const;
  void prefetch_path(std::size_t cut) const;
  void append_points(const part_t& p, std::vector<vec3D_t<int>>& out) const;
  void append_bonds(const part_t& p, std::uint8_t*& out) const;
  void collect(const part_t& p, std::size_t a, std::size_t b, vec3D_t<int>* pos,
               std::uint8_t* frame) const;
  bool occupied(const part_t& p, const point_t* q, int m, std::size_t ex_lo,
                std::size_t ex_hi) const;
  void refresh(std::size_t lo, std::size_t hi, std::size_t a, std::size_t b);
  part_t root() const { return {0, leaf_.size(), 0, origin_}; }

  std::vector<point_t> steps_;
  std::vector<vec3D_t<int>> steps3_;
  symmetry_group_t group_;
  std::vector<action_t> action_;
  // leaf j: step index of the bond into site j
  std::vector<std::uint8_t, huge_page_allocator_t<std::uint8_t>> leaf_;
  // inner node of [lo, hi) at index middle(lo, hi)
  std::vector<node_t, huge_page_allocator_t<node_t>> node_;
  // empty until Rg^2 is first asked for
  mutable std::vector<sums_t, huge_page_allocator_t<sums_t>> sums_;
  bool track_sums_ = false;
  mutable bool sums_fresh_ = false;
  point_t origin_{};                 // the site before site 0 (leaf 0 is a fixed bond into site 0)
  std::vector<std::uint8_t> class_;  // class of every step
  std::vector<std::size_t> kinds_;   // bonds of each class
  std::vector<std::uint8_t> act_;    // act_[g * steps + s]: index of g(step s)
  std::shared_ptr<const local_tables_t> local_;
};

extern template class saw_tree_t<2>;
extern template class saw_tree_t<3>;

}  // namespace sorvel
