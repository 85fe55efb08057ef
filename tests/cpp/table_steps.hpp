// The steps of a lattice table in direction-key order, as the package hands
// them to the pivot chains.
#pragma once

#include <vector>

#include "geometry/vec3d.hpp"
#include "lattice/tables.hpp"

inline std::vector<sorvel::vec3D_t<int>> steps_of(const sorvel::lattice_map_t& table) {
  std::vector<sorvel::vec3D_t<int>> steps;
  for (int k = 0; k < static_cast<int>(table.size()); ++k) steps.push_back(table.at(k));
  return steps;
}
