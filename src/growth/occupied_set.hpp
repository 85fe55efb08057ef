// The set of sites a growing chain occupies: open addressing with linear
// probing over a flat array of points, so a self-avoidance test is one hash
// and, almost always, one cache line.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/vec3d.hpp"

namespace sorvel {

class occupied_set_t {
 public:
  /// A set with room for about `expected` points before it first grows.
  explicit occupied_set_t(std::size_t expected = 16) { allocate(capacity_for(expected)); }

  bool contains(const vec3D_t<int>& p) const {
    if (p == empty_slot()) return holds_empty_point_;
    for (std::size_t i = slot_of(p);; i = (i + 1) & mask_) {
      const auto& s = slots_[i];
      if (s == p) return true;
      if (s == empty_slot()) return false;
    }
  }

  /// Adds p; returns false when it was already there.
  bool insert(const vec3D_t<int>& p) {
    if (p == empty_slot()) {
      const bool added = !holds_empty_point_;
      holds_empty_point_ = true;
      size_ += added;
      return added;
    }
    if (2 * (size_ + 1) > slots_.size()) grow();
    return place(p);
  }

  /// Empties the set, given every point it holds: costs in proportion to
  /// those points rather than to the capacity.
  void clear(const std::vector<vec3D_t<int>>& held) {
    if (held.size() * 8 >= slots_.size()) {
      std::fill(slots_.begin(), slots_.end(), empty_slot());
    } else {
      for (const auto& p : held) {
        if (p == empty_slot()) continue;
        for (std::size_t i = slot_of(p);; i = (i + 1) & mask_) {
          if (slots_[i] == p) {
            slots_[i] = empty_slot();
            break;
          }
          if (slots_[i] == empty_slot()) break;
        }
      }
    }
    holds_empty_point_ = false;
    size_ = 0;
  }

  std::size_t size() const { return size_; }

 private:
  // A point no lattice walk from the origin reaches in practice; should a
  // chain ever hold it, a flag records it instead of a slot.
  static constexpr vec3D_t<int> empty_slot() { return {INT_MIN, INT_MIN, INT_MIN}; }

  static std::size_t capacity_for(std::size_t expected) {
    std::size_t c = 16;
    while (c < 2 * expected && c < (std::size_t{1} << 40)) c *= 2;
    return c;
  }

  void allocate(std::size_t capacity) {
    slots_.assign(capacity, empty_slot());
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
  }

  std::size_t slot_of(const vec3D_t<int>& p) const {
    return static_cast<std::size_t>((point_hash(p) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }

  bool place(const vec3D_t<int>& p) {
    for (std::size_t i = slot_of(p);; i = (i + 1) & mask_) {
      auto& s = slots_[i];
      if (s == p) return false;
      if (s == empty_slot()) {
        s = p;
        ++size_;
        return true;
      }
    }
  }

  void grow() {
    std::vector<vec3D_t<int>> old;
    old.swap(slots_);
    allocate(old.size() * 2);
    size_ = holds_empty_point_;
    for (const auto& p : old)
      if (!(p == empty_slot())) place(p);
  }

  std::vector<vec3D_t<int>> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  bool holds_empty_point_ = false;
};

}  // namespace sorvel
