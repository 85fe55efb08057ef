#include "geometry/single_chain.hpp"

#include <cmath>
#include <cstdint>

namespace sorvel {
namespace {

// Differences are taken in 64 bits and squared in 128 bits, so any two 32-bit
// points give the exact integer before the single rounding to double.
template <typename T>
double distance(const vec3D_t<T>& a, const vec3D_t<T>& b) {
  const std::int64_t dx = static_cast<std::int64_t>(a.x) - b.x;
  const std::int64_t dy = static_cast<std::int64_t>(a.y) - b.y;
  const std::int64_t dz = static_cast<std::int64_t>(a.z) - b.z;
  const __int128 s = __int128{dx} * dx + __int128{dy} * dy + __int128{dz} * dz;
  return std::sqrt(static_cast<double>(s));
}

}  // namespace

template <typename T>
vec3D_t<double> single_chain_t<T>::ete_vector() const {
  if (points.empty()) return {0.0, 0.0, 0.0};
  const auto& a = points.front();
  const auto& b = points.back();
  return {static_cast<double>(static_cast<std::int64_t>(b.x) - a.x),
          static_cast<double>(static_cast<std::int64_t>(b.y) - a.y),
          static_cast<double>(static_cast<std::int64_t>(b.z) - a.z)};
}

template <typename T>
double single_chain_t<T>::ete_distance() const {
  if (points.empty()) return 0.0;
  return distance(points.front(), points.back());
}

template <typename T>
double single_chain_t<T>::contour_length() const {
  double total = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i) total += distance(points[i - 1], points[i]);
  return total;
}

template <typename T>
vec3D_t<double> single_chain_t<T>::center_of_mass() const {
  if (points.empty()) return {0.0, 0.0, 0.0};
  double sx = 0.0, sy = 0.0, sz = 0.0;
  for (const auto& p : points) {
    sx += p.x;
    sy += p.y;
    sz += p.z;
  }
  const double r = 1.0 / static_cast<double>(points.size());
  return {r * sx, r * sy, r * sz};
}

template <typename T>
double single_chain_t<T>::gyration_radius_square() const {
  const auto c = center_of_mass();
  double total = 0.0;
  for (const auto& p : points) {
    const double dx = c.x - p.x, dy = c.y - p.y, dz = c.z - p.z;
    total += (dx * dx + dy * dy) + dz * dz;
  }
  return total / static_cast<double>(points.size());
}

template struct single_chain_t<int>;

}  // namespace sorvel
