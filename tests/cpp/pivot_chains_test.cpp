// The SAW-tree pivot chain against the hash-set reference chain: from one
// start walk and one seed, on each of the six lattices, both must accept and
// reject the same attempts and hold the same walk, with the same R^2 and
// Rg^2, after every stretch of attempts; the walk must stay self-avoiding
// with every bond a lattice step.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "lattice/tables.hpp"
#include "pivot/pivot_moves.hpp"
#include "pivot/pivot_reference.hpp"
#include "pivot/pivot_tree.hpp"
#include "table_steps.hpp"

using namespace sorvel;

namespace {

// R^2 and Rg^2 of a walk computed directly.
void measures(const std::vector<vec3D_t<int>>& w, double& r2, double& rg2) {
  const vec3D_t<double> e = to_double(w.back()) - to_double(w.front());
  r2 = dot(e, e);
  vec3D_t<double> mean{};
  for (const auto& p : w) mean = mean + to_double(p);
  mean = mean / static_cast<double>(w.size());
  rg2 = 0.0;
  for (const auto& p : w) {
    const vec3D_t<double> d = to_double(p) - mean;
    rg2 += dot(d, d);
  }
  rg2 /= static_cast<double>(w.size());
}

void check_lattice(const char* name, const lattice_map_t& table, std::size_t monomers) {
  const auto steps = steps_of(table);
  // A crumpled start, so that both sides of most pivots are bent.
  pivot_tree_t warm(steps, monomers);
  std::mt19937 warm_engine(2024);
  for (std::size_t a = 0; a < 20 * monomers; ++a)
    warm.attempt(draw_pivot(warm_engine, monomers, warm.group().size()));
  const auto start = warm.points();

  pivot_tree_t tree(steps, start);
  pivot_reference_t reference(steps, start);
  std::mt19937 tree_engine(7), reference_engine(7);
  const int group = tree.group().size();
  CHECK(group == reference.group().size(), "%s: group orders differ", name);
  std::size_t accepted = 0;
  for (int stretch = 0; stretch < 6; ++stretch) {
    for (int a = 0; a < 400; ++a) {
      const bool t = tree.attempt(draw_pivot(tree_engine, monomers, group));
      const bool r = reference.attempt(draw_pivot(reference_engine, monomers, group));
      CHECK(t == r, "%s, %zu sites: attempt %d of stretch %d decided differently", name, monomers,
            a, stretch);
      accepted += t ? 1 : 0;
    }
    const auto walk = tree.points();
    CHECK(walk == reference.points(), "%s, %zu sites: the walks differ", name, monomers);
    walk_step_indices(steps, walk);  // throws unless a self-avoiding walk of the lattice
    double r2 = 0.0, rg2 = 0.0;
    measures(walk, r2, rg2);
    CHECK(tree.r2() == r2 && reference.r2() == r2, "%s, %zu sites: R^2 %g %g, walk %g", name,
          monomers, tree.r2(), reference.r2(), r2);
    const double tolerance = 1e-12 * (1.0 + rg2);
    CHECK(std::abs(tree.rg2() - rg2) <= tolerance && std::abs(reference.rg2() - rg2) <= tolerance,
          "%s, %zu sites: Rg^2 %.17g %.17g, walk %.17g", name, monomers, tree.rg2(),
          reference.rg2(), rg2);
  }
  // Every lattice but the line moves (the line's only walks are straight).
  CHECK(accepted > 0 || (table.size() == 2 && monomers > 2), "%s, %zu sites: no move accepted",
        name, monomers);
}

}  // namespace

int main() {
  const struct {
    const char* name;
    const lattice_map_t* table;
  } lattices[] = {{"line", &d1_n2},  {"square", &d2_n4},   {"square8", &d2_n8},
                  {"cubic", &d3_n6}, {"cubic18", &d3_n18}, {"cubic26", &d3_n26}};
  for (const auto& lattice : lattices)
    for (const std::size_t monomers : {2, 3, 9, 120, 700})
      check_lattice(lattice.name, *lattice.table, monomers);
  return 0;
}
