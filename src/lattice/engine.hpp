// The per-thread random engine and the hook through which long loops let
// their caller interrupt them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace sorvel {

/// The calling thread's engine, seeded once from std::random_device.
std::mt19937& random_engine();

/// An engine seeded from caller-chosen 32-bit words (through std::seed_seq):
/// the same words give the same stream on every platform.
inline std::mt19937 seeded_engine(const std::uint32_t* words, std::size_t count) {
  std::seed_seq seq(words, words + count);
  return std::mt19937(seq);
}

/// Called every so often by long loops; it may throw to end the call.
using interrupt_check_t = void (*)();

/// Counts loop steps down and calls the check every 2^16 of them.
class interrupt_poll_t {
 public:
  explicit interrupt_poll_t(interrupt_check_t check) : check_(check) {}
  void tick() {
#ifndef TARVEL_NO_INTERRUPT_POLL  // defined only by the benchmark that prices the poll
    if (--left_ == 0) {
      left_ = kPeriod;
      if (check_ != nullptr) check_();
    }
#endif
  }

 private:
  static constexpr std::uint32_t kPeriod = 1u << 16;
  interrupt_check_t check_;
  std::uint32_t left_ = kPeriod;
};

/// Uniform integer in [0, n - 1], with the standard distribution.
inline int draw_index(std::mt19937& engine, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(engine);
}

}  // namespace sorvel
