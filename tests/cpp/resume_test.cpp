// Runs that stop and go on: a pivot chain saved as its tree's state and
// restored, a block of PERM tours and a flatPERM run cut into many calls, and
// the random engine's state, must each go on exactly as one run would, bit
// for bit, on every lattice.
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "flatperm/flatperm.hpp"
#include "growth/tours.hpp"
#include "lattice/tables.hpp"
#include "pivot/pivot_moves.hpp"
#include "pivot/pivot_tree.hpp"
#include "table_steps.hpp"

using namespace sorvel;

namespace {

// Attempts under a mix that makes local moves where the lattice has several
// kinds of steps; their records, every `every` attempts.
pivot_series_t run(pivot_tree_t& tree, std::mt19937& engine, std::uint64_t attempts,
                   const move_mix_t& mix) {
  return tree.visit([&](auto& t) {
    return run_pivots(t, engine, attempts, 7, pivot_records_t{true, true}, mix, nullptr);
  });
}

void check_pivot(const char* name, const lattice_map_t& table, std::size_t monomers) {
  const auto steps = steps_of(table);
  const bool several = table.size() == 8 || table.size() == 18 || table.size() == 26;
  const move_mix_t mix = several ? move_mix_t::of(0.5, 0.1) : move_mix_t{};
  pivot_tree_t whole(steps, monomers), cut(steps, monomers);
  if (several) {
    whole.enable_local(3);
    cut.enable_local(3);
  }
  std::mt19937 whole_engine(11), cut_engine(11);
  const pivot_series_t once = run(whole, whole_engine, 7 * 600, mix);
  // Three stretches, each on a chain rebuilt from the last one's state.
  std::vector<double> r2, rg2, kinds;
  std::uint64_t accepted = 0;
  for (int stretch = 0; stretch < 3; ++stretch) {
    const pivot_series_t part = run(cut, cut_engine, 7 * 200, mix);
    r2.insert(r2.end(), part.r2.begin(), part.r2.end());
    rg2.insert(rg2.end(), part.rg2.begin(), part.rg2.end());
    kinds.insert(kinds.end(), part.kinds.begin(), part.kinds.end());
    accepted += part.accepted;
    std::vector<std::uint8_t> leaves, turns;
    const vec3D_t<int> first = cut.state(leaves, turns);
    cut = pivot_tree_t::restored(steps, first, leaves, turns);
    if (several) cut.enable_local(3);
    cut_engine = engine_from_state(engine_state(cut_engine));
  }
  CHECK(r2 == once.r2 && rg2 == once.rg2 && kinds == once.kinds,
        "%s, %zu sites: the restored chain recorded other values", name, monomers);
  CHECK(accepted == once.accepted, "%s, %zu sites: accepted %llu, not %llu", name, monomers,
        static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(once.accepted));
  CHECK(cut.points() == whole.points(), "%s, %zu sites: the walks differ", name, monomers);
  CHECK(cut.kind_counts() == whole.kind_counts(), "%s, %zu sites: the bond kinds differ", name,
        monomers);

  // A state that cannot be a tree of these steps is refused.
  std::vector<std::uint8_t> leaves, turns;
  const vec3D_t<int> first = whole.state(leaves, turns);
  bool refused = false;
  try {
    turns.push_back(0);
    pivot_tree_t::restored(steps, first, leaves, turns);
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  CHECK(refused, "%s: a state with a node too many was taken", name);
}

// A block of tours grown in one call, and cut into calls of one tour each (with a
// wall, a surface energy and a force too, whose observables the sums keep).
void check_tours(const char* name, const lattice_map_t& table, bool automatic, double contact,
                 bool surface = false) {
  const auto steps = steps_of(table);
  growth_model_t model;
  model.contact = contact;
  model.beta = 0.5;
  if (contact != 0.0) {
    model.reweight = {-0.1, 0.1};
    model.reweight_lengths = {10, 30};
  }
  if (surface) {
    model.surface.wall = true;
    model.surface.axis = table.size() == 2 ? 0 : (table.size() <= 8 ? 1 : 2);
    model.surface.surface = 0.8;
    model.surface.force = 0.3;
    model.surface.pull = model.surface.axis;
  }
  tour_thresholds_t thresholds;
  thresholds.automatic = automatic;
  const std::size_t monomers = 30, tours = 60;
  std::mt19937 engine(5);
  const tour_block_t once =
      grow_tours(monomers, tours, steps, model, {}, thresholds, 20, engine, nullptr);

  std::mt19937 cut_engine(5);
  tour_carry_t carry;
  tour_block_t block;
  bool started = false;
  int calls = 0;
  while (!started || block.tours < tours) {
    // A budget so small that every call ends after its first tour.
    block = grow_tours_resumable(monomers, tours, steps, model, {}, thresholds, 20, cut_engine,
                                 nullptr, started ? &block : nullptr, carry, 1e-12);
    cut_engine = engine_from_state(engine_state(cut_engine));
    started = true;
    ++calls;
  }
  CHECK(calls == static_cast<int>(tours), "%s: %d calls for %zu tours", name, calls, tours);
  const auto& a = once.sums;
  const auto& b = block.sums;
  CHECK(a.shift == b.shift && a.w == b.w && a.ww == b.ww && a.a == b.a && a.aa == b.aa &&
            a.wa == b.wa && a.b == b.b && a.bb == b.bb && a.wb == b.wb && a.w2 == b.w2 &&
            a.chains == b.chains,
        "%s: the sums of the cut block differ", name);
  CHECK(once.reweighted.w == block.reweighted.w && once.reweighted.shift == block.reweighted.shift,
        "%s: the reweighted sums of the cut block differ", name);
  CHECK(a.o == b.o && a.oo == b.oo && a.wo == b.wo && once.reweighted.o == block.reweighted.o,
        "%s: the surface observables of the cut block differ", name);
  CHECK(!surface || !a.o.empty(), "%s: a surface model kept no observables", name);
  CHECK(once.kept_points == block.kept_points && once.kept_tours == block.kept_tours &&
            once.kept_log_weights == block.kept_log_weights,
        "%s: the kept chains of the cut block differ", name);
  CHECK(once.sites_grown == block.sites_grown, "%s: sites grown differ", name);
}

void check_flatperm(const char* name, const lattice_map_t& table) {
  const auto steps = steps_of(table);
  flatperm_options_t options;
  options.monomers = 14;
  std::mt19937 engine(3);
  const flat_histogram_t once = flatperm_run(options, steps, 40, engine);
  std::mt19937 cut_engine(3);
  flat_histogram_t h;
  bool started = false;
  while (!started || h.tours < 40) {
    h = flatperm_run_resumable(options, steps, 40, cut_engine, nullptr, started ? &h : nullptr,
                               1e-12);
    cut_engine = engine_from_state(engine_state(cut_engine));
    started = true;
  }
  bool same = once.cells.size() == h.cells.size();
  for (std::size_t i = 0; same && i < h.cells.size(); ++i) {
    const auto &x = once.cells[i], &y = h.cells[i];
    same = x.ref == y.ref && x.sum_w == y.sum_w && x.sum_w2 == y.sum_w2 && x.sum_wr2 == y.sum_wr2 &&
           x.sum_wrg2 == y.sum_wrg2 && x.samples == y.samples && x.cell_tours == y.cell_tours;
  }
  CHECK(same, "%s: the cells of the cut run differ", name);
}

}  // namespace

int main() {
  const struct {
    const char* name;
    const lattice_map_t* table;
  } lattices[] = {{"line", &d1_n2},  {"square", &d2_n4},   {"square8", &d2_n8},
                  {"cubic", &d3_n6}, {"cubic18", &d3_n18}, {"cubic26", &d3_n26}};
  for (const auto& lattice : lattices) {
    for (const std::size_t monomers : {2, 9, 300})
      check_pivot(lattice.name, *lattice.table, monomers);
    check_tours(lattice.name, *lattice.table, true, 0.0);
    check_tours(lattice.name, *lattice.table, false, 0.0);
    check_tours(lattice.name, *lattice.table, true, 1.0);
    check_tours(lattice.name, *lattice.table, true, 1.0, true);
    check_flatperm(lattice.name, *lattice.table);
  }
  // An engine's state is refused unless it is one.
  bool refused = false;
  try {
    engine_from_state({1, 2, 3});
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  CHECK(refused, "three words were taken for an engine's state");
  return 0;
}
