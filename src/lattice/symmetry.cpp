#include "lattice/symmetry.hpp"

#include <algorithm>
#include <unordered_set>

namespace sorvel {

int used_dimensions(const std::vector<vec3D_t<int>>& steps) {
  int dim = 1;
  for (const auto& s : steps) {
    if (s.y != 0) dim = std::max(dim, 2);
    if (s.z != 0) dim = 3;
  }
  return dim;
}

symmetry_group_t lattice_symmetries(const std::vector<vec3D_t<int>>& steps) {
  const int dim = used_dimensions(steps);
  const std::unordered_set<vec3D_t<int>> step_set(steps.begin(), steps.end());
  symmetry_group_t group;
  std::array<std::uint8_t, 3> perm{0, 1, 2};
  // std::next_permutation from the sorted order visits the identity first,
  // and the sign loop starts from all positive, so element 0 is the identity.
  do {
    bool fixes_unused = true;
    for (int i = dim; i < 3; ++i) fixes_unused = fixes_unused && perm[i] == i;
    if (!fixes_unused) continue;
    for (int mask = 0; mask < (1 << dim); ++mask) {
      signed_permutation_t g;
      g.perm = perm;
      for (int i = 0; i < dim; ++i) g.sign[i] = (mask >> i) & 1 ? -1 : 1;
      bool maps_steps = true;
      for (const auto& s : steps) maps_steps = maps_steps && step_set.count(g.apply(s)) != 0;
      if (maps_steps) group.elements.push_back(g);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));

  const std::size_t n = group.elements.size();
  group.product.assign(n * n, 0);
  group.inverse.assign(n, 0);
  const vec3D_t<int> probe{1, 2, 3};  // distinct magnitudes: tells every element apart
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      const auto ab = group.elements[a].apply(group.elements[b].apply(probe));
      for (std::size_t c = 0; c < n; ++c) {
        if (group.elements[c].apply(probe) == ab) {
          group.product[a * n + b] = static_cast<std::uint8_t>(c);
          if (ab == probe) group.inverse[a] = static_cast<std::uint8_t>(b);
          break;
        }
      }
    }
  }
  return group;
}

}  // namespace sorvel
