// Boundary predicates: whether a lattice point lies in the volume a chain
// may grow in.
#pragma once

#include <cstddef>
#include <functional>

#include "geometry/vec3d.hpp"

namespace sorvel {

using boundary_func_t = std::function<bool(const vec3D_t<int>& point)>;

/// Accepts every point.
bool is_inside_always(const vec3D_t<int>& point);

/// Accepts the points with |x|, |y|, |z| <= half_side.
boundary_func_t is_inside_hyper_cube(std::size_t half_side);

/// Accepts the points with |x| <= half_side_x, |y| <= half_side_y, |z| <= half_side_z.
boundary_func_t is_inside_hyper_rectangle(std::size_t half_side_x, std::size_t half_side_y,
                                          std::size_t half_side_z);

}  // namespace sorvel
