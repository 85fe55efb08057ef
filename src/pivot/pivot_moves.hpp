// What the two pivot chains share: how an attempt is drawn, how a start walk
// is checked, and what a run records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/vec3d.hpp"
#include "pivot/pivot_local.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/memory_guard.hpp"
#include "runtime/random.hpp"

namespace sorvel {

/// One pivot attempt: the sites after `site` are turned by group element
/// `symmetry` about `site`. Element 0 (the identity) is a rejected attempt.
struct pivot_move_t {
  std::size_t site = 0;
  std::uint8_t symmetry = 0;
};

/// Draws an attempt: a site uniformly among the `monomers - 1` sites that have
/// a part after them, then a group element uniformly. Both chains draw
/// through here, so one seed gives both the same attempts.
inline pivot_move_t draw_pivot(std::mt19937& engine, std::size_t monomers, int group_size) {
  pivot_move_t move;
  move.site = std::uniform_int_distribution<std::size_t>(0, monomers - 2)(engine);
  move.symmetry = static_cast<std::uint8_t>(draw_index(engine, group_size));
  return move;
}

/// Throws std::invalid_argument unless `points` (at least two) form a
/// self-avoiding walk whose every bond is one of `steps`; returns the step
/// index of every bond.
std::vector<std::uint8_t> walk_step_indices(const std::vector<vec3D_t<int>>& steps,
                                            const std::vector<vec3D_t<int>>& points);

/// A straight walk of `monomers` sites from the origin along steps[0].
std::vector<vec3D_t<int>> rod_walk(const std::vector<vec3D_t<int>>& steps, std::size_t monomers);

/// What a run of attempts records every `every` attempts.
struct pivot_series_t {
  std::vector<double> r2;      // squared end-to-end distance
  std::vector<double> rg2;     // squared radius of gyration (when asked for)
  std::vector<double> kinds;   // bonds of each class, class fastest (when asked for)
  std::uint64_t attempts = 0;  // made: fewer than asked when the time ran out
  std::uint64_t accepted = 0;
  std::uint64_t local_attempts = 0;
  std::uint64_t local_accepted = 0;
};

/// What a run records besides R^2.
struct pivot_records_t {
  bool rg2 = false;
  bool kinds = false;
};

}  // namespace sorvel

namespace sorvel {

/// Makes one attempt of `chain` drawn from `engine` under `mix` (a local
/// move needs the chain's enable_local first); `local` tells which it was.
template <typename Chain>
bool attempt_once(Chain& chain, std::mt19937& engine, const move_mix_t& mix, bool& local) {
  local = mix.local != 0 && engine() < mix.local;
  if (local) return chain.attempt(draw_local(engine, chain.monomers(), chain.local_bonds(), mix));
  return chain.attempt(draw_pivot(engine, chain.monomers(), chain.group().size()));
}

/// Runs `attempts` attempts of `chain` (either pivot chain) under `mix`,
/// recording its R^2 (and what `records` asks for) after every `every`-th
/// attempt (none when `every` is 0). Calls `check` every 256 attempts; it may throw.
/// With `seconds` > 0 and records, it ends at the first record after that
/// long: a later run goes on with the same records as one run would make.
template <typename Chain>
pivot_series_t run_pivots(Chain& chain, std::mt19937& engine, std::uint64_t attempts,
                          std::uint64_t every, const pivot_records_t& records,
                          const move_mix_t& mix, interrupt_check_t check, double seconds = 0.0) {
  using clock = std::chrono::steady_clock;
  const bool timed = seconds > 0.0 && every != 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(timed ? seconds : 0.0));
  bool late = false;
  pivot_series_t out;
  chain.track_sums(records.rg2);
  const std::size_t classes = chain.kind_counts().size();
  if (every != 0) {
    const std::size_t n = attempts / every;
    ensure_chain_fits(n,
                      sizeof(double) * (1 + (records.rg2 ? 1 : 0) + (records.kinds ? classes : 0)));
    out.r2.reserve(n);
    if (records.rg2) out.rg2.reserve(n);
    if (records.kinds) out.kinds.reserve(n * classes);
  }
  std::uint64_t until_record = every;
  for (std::uint64_t a = 0; a < attempts; ++a) {
    if ((a & 255u) == 0) {
      if (check) check();
      if (timed && !late) late = clock::now() >= deadline;
    }
    bool local = false;
    const bool accepted = attempt_once(chain, engine, mix, local);
    ++out.attempts;
    out.accepted += accepted ? 1 : 0;
    out.local_attempts += local ? 1 : 0;
    out.local_accepted += local && accepted ? 1 : 0;
    if (every != 0 && --until_record == 0) {
      until_record = every;
      out.r2.push_back(chain.r2());
      if (records.rg2) out.rg2.push_back(chain.rg2());
      if (records.kinds)
        for (const std::size_t c : chain.kind_counts()) out.kinds.push_back(static_cast<double>(c));
      if (late) break;
    }
  }
  return out;
}

}  // namespace sorvel
