#include "geometry/memory_guard.hpp"

#include <unistd.h>

#include <limits>

namespace sorvel {

void ensure_chain_fits(std::size_t points, std::size_t bytes_per_point) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;  // unknown: let the allocator decide
  const double physical = static_cast<double>(pages) * static_cast<double>(page_size);
  const double needed = static_cast<double>(points) * static_cast<double>(bytes_per_point);
  if (needed > physical)
    throw chain_too_large_t("a chain of " + std::to_string(points) + " monomers needs about " +
                            std::to_string(static_cast<unsigned long long>(needed / 1e9)) +
                            " GB, more than this machine's memory");
}

}  // namespace sorvel
