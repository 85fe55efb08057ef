// Shared sizing rule of the generators.
#pragma once

#include <algorithm>
#include <cstddef>

namespace sorvel {

/// Room reserved up front for a chain of `monomers` points: all of it for
/// ordinary lengths, a bounded start for huge requests that will most
/// likely end early (the containers grow on demand beyond it).
inline std::size_t initial_room(std::size_t monomers) {
  return std::max<std::size_t>(1, std::min<std::size_t>(monomers, std::size_t{1} << 21));
}

}  // namespace sorvel
