// A polymer chain on a lattice: its sites in chain order plus a stored
// monomer count, with the usual conformation measures.
#pragma once

#include <cstddef>
#include <vector>

#include "geometry/vec3d.hpp"

namespace sorvel {

template <typename T>
struct single_chain_t {
  std::size_t monomers = 0;
  std::vector<vec3D_t<T>> points;

  /// End-to-end vector, last point minus first.
  vec3D_t<double> ete_vector() const;
  /// Euclidean distance between the first and the last point.
  double ete_distance() const;
  /// Sum of the Euclidean bond lengths.
  double contour_length() const;
  /// Mean position of the points.
  vec3D_t<double> center_of_mass() const;
  /// Mean squared distance of the points from their centre of mass (NaN when empty).
  double gyration_radius_square() const;
};

extern template struct single_chain_t<int>;

}  // namespace sorvel
