#include "runtime/random.hpp"

#include <sstream>
#include <stdexcept>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace sorvel {

namespace {

// A forked child would otherwise go on with its parent's stream: every worker
// of a fork-started process pool would draw the same chains.
void reseed_after_fork() { random_engine().seed(std::random_device{}()); }

}  // namespace

std::mt19937& random_engine() {
#if defined(__unix__) || defined(__APPLE__)
  static const bool reseeds_after_fork = pthread_atfork(nullptr, nullptr, &reseed_after_fork) == 0;
  (void)reseeds_after_fork;
#endif
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

std::vector<std::uint32_t> engine_state(const std::mt19937& engine) {
  std::ostringstream text;
  text << engine;
  std::istringstream in(text.str());
  std::vector<std::uint32_t> out;
  std::uint32_t word = 0;
  while (in >> word) out.push_back(word);
  return out;
}

std::mt19937 engine_from_state(const std::vector<std::uint32_t>& words) {
  // The engine's own reading of its textual form checks what it can; a
  // state of other words than it writes is refused.
  std::ostringstream text;
  for (std::size_t i = 0; i < words.size(); ++i) text << (i ? " " : "") << words[i];
  std::istringstream in(text.str());
  std::mt19937 engine;
  in >> engine;
  if (in.fail() || engine_state(engine) != words)
    throw std::invalid_argument("not the state of a random engine");
  return engine;
}

}  // namespace sorvel
