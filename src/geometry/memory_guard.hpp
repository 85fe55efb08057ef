// Refuses, before any work, a chain that could not fit in this machine's
// memory: growing it would end with the process killed, not an exception.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace sorvel {

/// std::bad_alloc with a message saying what was asked for.
class chain_too_large_t : public std::bad_alloc {
 public:
  explicit chain_too_large_t(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Throws chain_too_large_t when `points` points at `bytes_per_point` bytes
/// each exceed the machine's physical memory.
void ensure_chain_fits(std::size_t points, std::size_t bytes_per_point);

}  // namespace sorvel
