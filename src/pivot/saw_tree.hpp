// The SAW-tree of one dimension D (2: walks in a plane, 3: in space): a
// balanced binary tree over the walk whose inner nodes hold, in their own
// frame, the end point and bounding box of their subwalk and the lattice
// symmetry that turns their right part against their left (position sums for
// Rg^2 live apart and only while asked for). Its leaves are groups of at most
// kGroup bonds, read bond by bond: a group costs no node.
//
// A box is kept as 2D integers (lo_0 .. lo_{D-1}, -hi_0 .. -hi_{D-1}): in
// that form a signed permutation of the axes only permutes the entries (the
// sign moves an entry between the lo and -hi halves), placing a box is one
// gather and one add, and two boxes are disjoint when some sum
// a.lo_i + b.(-hi)_i or b.lo_i + a.(-hi)_i is positive: no branch depends on
// the random symmetry drawn.
//
// Memory: a node of fewer than kWide sites keeps its end and box in 16-bit
// integers (its coordinates never exceed its length), so nearly every node
// takes 20-24 bytes; the few wider nodes near the root keep 32-bit ones.
// Nodes are laid out in van Emde Boas order (a subtree of height h fills a
// block of about 2^h nodes, recursively) with siblings side by side, so a
// walk from the root to a leaf crosses few cache lines and pages whatever
// the tree's size; a node finds its children through a stored index.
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

  /// Ranges of at most this many bonds are leaves of the tree (no node).
  static constexpr std::size_t kGroup = 4;
  /// Nodes of at least this many bonds keep 32-bit coordinates (fewer on
  /// lattices whose steps are longer than 1 in some coordinate).
  static constexpr std::size_t kWide = 32768;

  /// A tree over the walk from `first` whose bond j + 1 is step bonds[j].
  saw_tree_t(const std::vector<vec3D_t<int>>& steps, symmetry_group_t group,
             const vec3D_t<int>& first, const std::vector<std::uint8_t>& bonds);
  /// The tree that state() gave `leaves` and `turns` for, from site `first`:
  /// the same tree, node for node, so that every later attempt and every sum
  /// comes out as it would have; std::invalid_argument when they cannot be one.
  saw_tree_t(const std::vector<vec3D_t<int>>& steps, symmetry_group_t group,
             const vec3D_t<int>& first, const std::vector<std::uint8_t>& leaves,
             const std::vector<std::uint8_t>& turns);

  /// The tree as it stands, one byte a site and one a node: every leaf's step
  /// index in its group's frame (leaf 0 included) and every node's turn
  /// (narrow nodes, then wide ones). Site 0 is compact_walk's.
  void state(std::vector<std::uint8_t>& leaves, std::vector<std::uint8_t>& turns) const;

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
  /// Site 0.
  vec3D_t<int> first_site() const;
  /// Site 0, with the step index of every bond written to bonds[1 .. N-1]
  /// (bonds[0] is overwritten too): one byte per site instead of twelve.
  vec3D_t<int> compact_walk(std::uint8_t* bonds) const;
  std::size_t memory_bytes() const {
    return leaf_.capacity() + narrow_.capacity() * sizeof(narrow_t) +
           wide_.capacity() * sizeof(wide_t) + sums_.capacity() * sizeof(sums_t);
  }

 private:
  // A node of fewer than kWide bonds; its children that are nodes sit at
  // kids and (when both are) kids + 1.
  struct narrow_t {
    std::uint32_t kids;
    std::array<std::int16_t, D> end;      // last site, from the site before the first
    std::array<std::int16_t, 2 * D> box;  // of the sites, same origin
    std::uint8_t turn;                    // symmetry of the right part against the left
  };
  struct wide_t {
    point_t end;
    box_t box;
    std::uint32_t left, right;  // children that are nodes: in narrow_ or wide_ by their size
    std::uint8_t turn;
  };
  struct sums_t {
    std::array<double, D> s{};  // sum of the sites
    double s2 = 0;              // sum of their squared lengths
  };
  // A subwalk [lo, hi) of leaves placed in the lattice: `frame` turns its
  // own coordinates into the walk's, `start` is the site before its first
  // leaf; `node` indexes its node (in narrow_ or wide_ by its size) when it
  // has one. Ranges of at most kGroup bonds lie inside one leaf group.
  struct part_t {
    std::size_t lo, hi;
    std::uint32_t node;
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
  static bool is_node(std::size_t bonds) { return bonds > kGroup; }
  bool is_wide(std::size_t bonds) const { return bonds >= wide_from_; }
  // Bytes per site a tree takes at most, before its position sums.
  double bytes_per_site() const;
  // The hot helpers of the intersection test, inlined into it.
  [[gnu::always_inline]] inline point_t apply(std::uint8_t g, const point_t& p) const;
  [[gnu::always_inline]] inline box_t own_box(const part_t& p) const;
  [[gnu::always_inline]] inline box_t placed(const box_t& b, std::uint8_t frame,
                                             const point_t& start) const;
  [[gnu::always_inline]] inline box_t placed_box(const part_t& p) const;
  [[gnu::always_inline]] inline void group_shape(std::size_t lo, std::size_t hi, point_t& end,
                                                 box_t& box) const;
  [[gnu::always_inline]] inline void shape_of(const part_t& p, point_t& end, box_t& box) const;
  [[gnu::always_inline]] inline void halves(const part_t& p, part_t& left, part_t& right,
                                            box_t& box_l, box_t& box_r) const;
  [[gnu::always_inline]] inline point_t end_of(const part_t& p) const;
  [[gnu::always_inline]] inline std::uint8_t turn_of(const part_t& p) const;
  [[gnu::always_inline]] inline void children(const part_t& p, part_t& left, part_t& right) const;
  [[gnu::always_inline]] inline void split(const part_t& p, part_t& left, part_t& right) const;
  [[gnu::always_inline]] inline void prefetch_kids(const part_t& p) const;
  int sites_of(const part_t& p, point_t* out) const;
  void set_turn(const part_t& p, std::uint8_t turn);
  void store(const part_t& p, const point_t& end, const box_t& box);
  void update(const part_t& p);
  sums_t sums_of(const part_t& p) const;
  std::size_t sums_index(const part_t& p) const {
    return is_wide(p.hi - p.lo) ? narrow_.size() + p.node : p.node;
  }
  void update_sums(const part_t& p) const;
  void lay_out();
  std::uint32_t take(std::size_t bonds, std::size_t& next_narrow, std::size_t& next_wide);
  void build(const part_t& p);
  void rebuild(const part_t& p);
  void finish_setup();
  void build_sums(const part_t& p) const;
  void fresh_sums() const;
  bool meets(const part_t& a, const box_t& box_a, const part_t& b, const box_t& box_b) const;
  void append_points(const part_t& p, std::vector<vec3D_t<int>>& out) const;
  void append_bonds(const part_t& p, std::uint8_t*& out) const;
  void collect(const part_t& p, std::size_t a, std::size_t b, vec3D_t<int>* pos,
               std::uint8_t* frame) const;
  bool occupied(const part_t& p, const point_t* q, int m, std::size_t ex_lo,
                std::size_t ex_hi) const;
  void refresh(const part_t& p, std::size_t a, std::size_t b);
  part_t root() const { return {0, leaf_.size(), 0, 0, origin_}; }

  // Nodes of this many bonds and more are wide: the coordinates of a
  // narrower one (at most its bonds times the longest step component) fit 16 bits.
  std::size_t wide_from_ = kWide;
  std::vector<point_t> steps_;
  std::vector<vec3D_t<int>> steps3_;
  symmetry_group_t group_;
  std::vector<action_t> action_;
  // leaf j: step index of the bond into site j, in the frame of its group
  std::vector<std::uint8_t, huge_page_allocator_t<std::uint8_t>> leaf_;
  std::vector<narrow_t, huge_page_allocator_t<narrow_t>> narrow_;
  std::vector<wide_t> wide_;
  // empty until Rg^2 is first asked for; narrow nodes first, then wide ones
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
