#include "pivot/pivot_tree.hpp"

#include <stdexcept>

namespace sorvel {
namespace {

// The bonds of a straight walk: every one is step 0.
std::vector<std::uint8_t> rod_bonds(std::size_t monomers) {
  if (monomers < 2) throw std::invalid_argument("a pivot walk needs at least two sites");
  return std::vector<std::uint8_t>(monomers - 1, 0);
}

// The tree of the walk's dimension: a plane's walks keep two coordinates.
template <typename... Args>
std::variant<saw_tree_t<2>, saw_tree_t<3>> tree_of(const std::vector<vec3D_t<int>>& steps,
                                                   const vec3D_t<int>& first, const Args&... args) {
  if (steps.empty()) throw std::invalid_argument("a lattice for pivots has 1 to 255 steps");
  symmetry_group_t group = lattice_symmetries(steps);
  if (used_dimensions(steps) <= 2 && first.z == 0)
    return saw_tree_t<2>(steps, std::move(group), first, args...);
  return saw_tree_t<3>(steps, std::move(group), first, args...);
}

}  // namespace

pivot_tree_t::pivot_tree_t(const std::vector<vec3D_t<int>>& steps,
                           const std::vector<vec3D_t<int>>& points)
    : pivot_tree_t(steps, points.at(0), walk_step_indices(steps, points)) {}

pivot_tree_t::pivot_tree_t(const std::vector<vec3D_t<int>>& steps, std::size_t monomers)
    : pivot_tree_t(steps, vec3D_t<int>{}, rod_bonds(monomers)) {}

bool pivot_tree_t::join(const std::vector<vec3D_t<int>>& steps, std::vector<std::uint8_t> head,
                        const std::vector<std::uint8_t>& tail,
                        const std::vector<std::uint8_t>& order, std::vector<pivot_tree_t>& out) {
  if (head.empty() || tail.empty())
    throw std::invalid_argument("a joined walk needs at least one bond on either side");
  for (const std::uint8_t b : head)
    if (b >= steps.size()) throw std::invalid_argument("a bond is not a step of the lattice");
  for (const std::uint8_t b : tail)
    if (b >= steps.size()) throw std::invalid_argument("a bond is not a step of the lattice");
  const std::size_t joint = head.size();  // site index of the joint
  head.insert(head.end(), tail.begin(), tail.end());
  pivot_tree_t tree(steps, vec3D_t<int>{}, head);
  for (const std::uint8_t g : order) {
    if (g == 0) continue;
    if (static_cast<int>(g) >= tree.group().size())
      throw std::invalid_argument("a symmetry index is out of range");
    // The untouched concatenation may cross itself; the pivot tests the
    // head against the turned tail, and each alone is self-avoiding.
    if (tree.attempt(pivot_move_t{joint, g})) {
      out.push_back(std::move(tree));
      return true;
    }
  }
  return false;
}

pivot_tree_t::pivot_tree_t(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& first,
                           const std::vector<std::uint8_t>& bonds)
    : tree_(tree_of(steps, first, bonds)) {}

pivot_tree_t::pivot_tree_t(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& first,
                           const std::vector<std::uint8_t>& leaves,
                           const std::vector<std::uint8_t>& turns)
    : tree_(tree_of(steps, first, leaves, turns)) {}

vec3D_t<int> pivot_tree_t::state(std::vector<std::uint8_t>& leaves,
                                 std::vector<std::uint8_t>& turns) const {
  return visit([&](const auto& t) {
    t.state(leaves, turns);
    return t.first_site();
  });
}

pivot_tree_t pivot_tree_t::restored(const std::vector<vec3D_t<int>>& steps,
                                    const vec3D_t<int>& first,
                                    const std::vector<std::uint8_t>& leaves,
                                    const std::vector<std::uint8_t>& turns) {
  return pivot_tree_t(steps, first, leaves, turns);
}

}  // namespace sorvel
