// The random engines: the per-thread engine of calls that take no seed, and
// engines seeded from caller-chosen words for reproducible runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sorvel {

/// The calling thread's engine, seeded once from std::random_device and
/// reseeded from it in a child made by fork().
std::mt19937& random_engine();

/// An engine seeded from caller-chosen 32-bit words (through std::seed_seq):
/// the same words give the same stream on every platform.
inline std::mt19937 seeded_engine(const std::uint32_t* words, std::size_t count) {
  std::seed_seq seq(words, words + count);
  return std::mt19937(seq);
}

/// The engine's whole state as words (the numbers of its textual form), so that
/// a run can stop and go on later with the very same stream.
std::vector<std::uint32_t> engine_state(const std::mt19937& engine);

/// The engine whose state `engine_state` gave; std::invalid_argument when the
/// words are not such a state (of this standard library).
std::mt19937 engine_from_state(const std::vector<std::uint32_t>& words);

/// Uniform integer in [0, n - 1], with the standard distribution.
inline int draw_index(std::mt19937& engine, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(engine);
}

}  // namespace sorvel
