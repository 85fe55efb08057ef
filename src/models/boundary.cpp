#include "models/boundary.hpp"

#include <cstdint>

namespace sorvel {
namespace {

// Exact absolute value: |INT_MIN| does not fit in int, it does in 64 bits.
std::uint64_t magnitude(int c) {
  return static_cast<std::uint64_t>(c < 0 ? -std::int64_t{c} : std::int64_t{c});
}

struct box_t {
  std::size_t hx, hy, hz;
  bool operator()(const vec3D_t<int>& p) const {
    return magnitude(p.x) <= hx && magnitude(p.y) <= hy && magnitude(p.z) <= hz;
  }
};

}  // namespace

bool is_inside_always(const vec3D_t<int>& /*point*/) { return true; }

boundary_func_t is_inside_hyper_cube(std::size_t half_side) {
  return box_t{half_side, half_side, half_side};
}

boundary_func_t is_inside_hyper_rectangle(std::size_t half_side_x, std::size_t half_side_y,
                                          std::size_t half_side_z) {
  return box_t{half_side_x, half_side_y, half_side_z};
}

}  // namespace sorvel
