#include "flatperm/flatperm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "growth/growing_chain.hpp"
#include "runtime/growth_limits.hpp"

namespace sorvel {
namespace {

// Weights relative to a cell's scale beyond this move the scale, so that the
// sums of a cell never overflow whatever the spread of its weights.
constexpr double kRescaleAbove = 1e250;
// Largest histogram a run accepts (72 bytes a cell: 1.2 GB).
constexpr std::size_t kMaxCells = std::size_t{1} << 24;

bool has_reverse(const std::vector<vec3D_t<int>>& steps, const vec3D_t<int>& s) {
  const vec3D_t<int> r{-s.x, -s.y, -s.z};
  return std::find(steps.begin(), steps.end(), r) != steps.end();
}

bool all_reversible(const std::vector<vec3D_t<int>>& steps) {
  return std::all_of(steps.begin(), steps.end(),
                     [&](const vec3D_t<int>& s) { return has_reverse(steps, s); });
}

// Greatest number of contacts a chain of n sites can have, plus one.
std::size_t contact_cols_for(std::size_t n, const std::vector<vec3D_t<int>>& steps) {
  const std::size_t z = steps.size();
  // With every step reversible, contacts and bonds are edges of a graph of
  // degree at most z on n vertices: m <= z n / 2 - (n - 1).
  if (all_reversible(steps)) return z * n / 2 + 2 - std::min(n, z * n / 2 + 1);
  return z * n + 1;
}

// The columns of the contacts axis: its lowest value and their number. With
// a sequence the axis holds summed contact values, between the most
// repulsive and the most attractive value times the greatest contact count;
// {0, 0} when that range would not fit.
std::pair<long, std::size_t> contact_axis(const flatperm_options_t& options,
                                          const std::vector<vec3D_t<int>>& steps) {
  if (!options.contacts) return {0, 1};
  const std::size_t count = contact_cols_for(options.monomers, steps);
  if (options.sequence == nullptr) return {0, count};
  const auto& c = options.sequence->contact;
  const double top = std::max(0.0, *std::max_element(c.begin(), c.end()));
  const double bottom = std::min(0.0, *std::min_element(c.begin(), c.end()));
  const double low = bottom * double(count - 1), cols = (top - bottom) * double(count - 1) + 1;
  if (!(cols <= double(kMaxCells))) return {0, 0};
  return {static_cast<long>(low), static_cast<std::size_t>(cols)};
}

// The columns of the height axis: the lowest height of the last site and
// their number. A chain of n sites reaches (n - 1) times the longest step
// component along the height, above the wall only with one, below a slit's
// second wall in a slit.
std::pair<long, std::size_t> height_axis(const flatperm_options_t& options,
                                         const std::vector<vec3D_t<int>>& steps) {
  if (!options.height) return {0, 1};
  long longest = 0;
  for (const auto& d : steps)
    longest = std::max(longest, std::labs(long{coordinate(d, options.surface.axis)}));
  const long reach = longest * static_cast<long>(options.monomers - 1);
  if (!options.surface.wall) return {-reach, static_cast<std::size_t>(2 * reach + 1)};
  const long top = options.surface.width > 0 ? std::min(reach, options.surface.width) : reach;
  return {0, static_cast<std::size_t>(top + 1)};
}

// The growth of one run: the chain, the per-depth state of the depth-first
// walk through a tour's tree, and the histogram it fills. `Index` is
// site_map_t with a sequence (contacts take the values of the monomers'
// types), occupied_set_t otherwise.
template <class Index>
class flat_runner_t {
 public:
  flat_runner_t(const flatperm_options_t& options, const std::vector<vec3D_t<int>>& steps,
                std::mt19937& engine)
      : opt_(options),
        steps_(steps),
        z_(steps.size()),
        engine_(engine),
        chain_(options.monomers, steps) {
    const std::size_t n = opt_.monomers;
    hist_.monomers = n;
    std::tie(hist_.contact_low, hist_.contact_cols) = contact_axis(opt_, steps_);
    if (opt_.sequence != nullptr)
      for (const double c : opt_.sequence->contact) pair_.push_back(static_cast<int>(c));
    hist_.bend_cols = opt_.bends ? std::max<std::size_t>(n - 1, 1) : 1;
    hist_.surface_cols = opt_.surface_contacts ? n : 1;
    std::tie(hist_.height_low, hist_.height_cols) = height_axis(opt_, steps_);
    const std::size_t cells = flatperm_cells(opt_, steps_);
    hist_.cells.assign(cells, flat_cell_t{});

    reverse_.resize(z_);
    for (std::size_t j = 0; j < z_; ++j) reverse_[j] = has_reverse(steps_, steps_[j]) ? 1 : 0;
    log_count_.resize(z_ + 1);
    for (std::size_t c = 0; c <= z_; ++c) log_count_[c] = c > 0 ? std::log(double(c)) : 0.0;

    contacts_.resize(n);
    bends_.resize(n);
    surface_.resize(n);
    kids_.resize(n);
    next_.resize(n);
    child_log_w_.resize(n);
    children_.resize(n * z_);
  }

  void run(std::uint64_t tours, interrupt_check_t interrupt) {
    interrupt_poll_t poll(interrupt);
    for (std::uint64_t t = 0; t < tours; ++t) one_tour(poll);
  }

  // Goes on from a histogram an earlier call handed back. A cell's last tour
  // only tells whether the running tour reached it yet, so every earlier
  // tour may stand for it.
  void resume(flat_histogram_t&& so_far) {
    if (so_far.monomers != hist_.monomers || so_far.contact_cols != hist_.contact_cols ||
        so_far.contact_low != hist_.contact_low || so_far.bend_cols != hist_.bend_cols ||
        so_far.surface_cols != hist_.surface_cols || so_far.height_cols != hist_.height_cols ||
        so_far.height_low != hist_.height_low || so_far.cells.size() != hist_.cells.size())
      throw std::invalid_argument("the histogram to go on with is not one of this run's");
    hist_ = std::move(so_far);
    for (auto& cell : hist_.cells) cell.last_tour = 0;
    tour_id_ = hist_.tours;
  }

  // Up to `tours` tours in all, ending after the tour during which `seconds`
  // (> 0) have passed.
  void run_for(std::uint64_t tours, double seconds, interrupt_check_t interrupt) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(seconds));
    interrupt_poll_t poll(interrupt);
    while (hist_.tours < tours) {
      one_tour(poll);
      if (seconds > 0.0 && hist_.tours < tours && clock::now() >= deadline) break;
    }
  }

  flat_histogram_t take() { return std::move(hist_); }

 private:
  void one_tour(interrupt_poll_t& poll) {
    ++tour_id_;
    tour(poll);
    for (const std::size_t i : touched_) {
      auto& cell = hist_.cells[i];
      cell.sum_w2 += cell.tour_w * cell.tour_w;
    }
    touched_.clear();
    ++hist_.tours;
  }

  // One tour: the whole tree of chains grown from a single origin, depth first.
  // The chain at depth d has d + 1 sites; a child is the step to its new site.
  void tour(interrupt_poll_t& poll) {
    std::size_t d = 0;
    chain_.restart();
    visit(0, 0.0);
    for (;;) {
      poll.tick();
      if (next_[d] < kids_[d]) {
        chain_.append(children_[d * z_ + next_[d]++]);
        ++d;
        visit(d, child_log_w_[d - 1]);
      } else {
        if (d == 0) return;  // the origin goes at the next restart
        chain_.take_back();
        --d;
      }
    }
  }

  bool inside(const vec3D_t<int>& p) const {
    return (!opt_.boxed || opt_.box.contains(p)) && opt_.surface.allowed(opt_.surface.height(p));
  }

  // The chain's newest site is at depth d with log weight log_w: looks at its
  // neighbours once (free ones are the next step's choices, occupied ones
  // its contacts), records the chain in its cell and chooses the children.
  void visit(std::size_t d, double log_w) {
    const keyed_site_t end = chain_.end();
    std::size_t* free = &children_[d * z_];
    int occupied = 0;
    std::size_t atmosphere = 0;
    int score = 0;  // with a sequence: the summed values of the new contacts
    for (std::size_t j = 0; j < z_; ++j) {
      const keyed_site_t q = chain_.neighbour(end, j);
      if constexpr (chain_t::kIndexed) {
        const std::uint32_t who = chain_.who(q);
        if (who != site_map_t::kNone) {
          if (who + 1 != d) score += pair_[type(d) * opt_.sequence->kinds + type(who)];
          continue;
        }
      } else if (chain_.occupied(q)) {
        ++occupied;
        continue;
      }
      if (inside(q.point)) free[atmosphere++] = j;
    }
    if (d == 0) {
      contacts_[0] = 0;
      bends_[0] = 0;
      surface_[0] = 0;  // the grafted monomer is no contact
    } else {
      const std::size_t dir = chain_.step_into(d);
      contacts_[d] = contacts_[d - 1] + (chain_t::kIndexed ? score : occupied - reverse_[dir]);
      bends_[d] = bends_[d - 1] + (d >= 2 && dir != chain_.step_into(d - 1) ? 1 : 0);
      surface_[d] =
          surface_[d - 1] + (opt_.surface.on_surface(opt_.surface.height(end.point)) ? 1 : 0);
    }
    const double ratio = record(d, log_w);

    kids_[d] = 0;
    next_[d] = 0;
    if (d + 1 == opt_.monomers || atmosphere == 0) return;
    std::size_t copies = 0;
    double log_child = 0.0;
    if (ratio >= 1.0) {
      copies = ratio >= double(atmosphere) ? atmosphere : static_cast<std::size_t>(ratio);
      log_child = log_w - log_count_[copies];
    } else if (uniform() < ratio) {
      copies = 1;
      log_child = log_w - std::log(ratio);  // the cell's estimate per tour
    }
    if (copies == 0) return;
    // Distinct continuations, uniform among the free sites: the first
    // `copies` places of a partial shuffle.
    if (copies < atmosphere) {
      for (std::size_t i = 0; i < copies; ++i) {
        const std::size_t j =
            i + static_cast<std::size_t>(draw_index(engine_, int(atmosphere - i)));
        std::swap(free[i], free[j]);
      }
    }
    kids_[d] = copies;
    child_log_w_[d] = log_child + log_count_[atmosphere];
  }

  // Adds the chain of depth d to its cell; returns its weight over the
  // running estimate of the cell's weight per tour, C(n, m) (this chain
  // included). Chains heavier than that branch, lighter ones are pruned, so
  // a cell settles at about one chain per tour: rare cells are enriched as
  // much as common ones are thinned, and the histogram comes out flat.
  double record(std::size_t d, double log_w) {
    const auto m = static_cast<std::size_t>(contacts_[d] - hist_.contact_low);
    const auto b = static_cast<std::size_t>(bends_[d]);
    if (opt_.contacts && m >= hist_.contact_cols)
      throw std::logic_error("contact count beyond its bound");
    std::size_t at =
        (d * hist_.contact_cols + (opt_.contacts ? m : 0)) * hist_.bend_cols + (opt_.bends ? b : 0);
    if (opt_.surface_contacts || opt_.height) {
      const auto s = static_cast<std::size_t>(surface_[d]);
      const auto h =
          static_cast<std::size_t>(opt_.surface.height(chain_.last()) - hist_.height_low);
      if (s >= hist_.surface_cols && opt_.surface_contacts)
        throw std::logic_error("surface contacts beyond their bound");
      if (h >= hist_.height_cols && opt_.height) throw std::logic_error("height beyond its bound");
      at = (at * hist_.surface_cols + (opt_.surface_contacts ? s : 0)) * hist_.height_cols +
           (opt_.height ? h : 0);
    }
    auto& cell = hist_.cells[at];
    if (cell.samples == 0) cell.ref = log_w;
    double w = std::exp(log_w - cell.ref);
    if (w > kRescaleAbove) {
      rescale(cell, log_w);
      w = 1.0;
    }
    const double r2 = chain_.r2(), rg2 = chain_.rg2_from_means();

    cell.sum_w += w;
    cell.sum_wr2 += w * r2;
    cell.sum_wrg2 += w * rg2;
    ++cell.samples;
    if (cell.last_tour != tour_id_) {
      cell.last_tour = tour_id_;
      ++cell.cell_tours;
      cell.tour_w = 0.0;
      touched_.push_back(static_cast<std::size_t>(&cell - hist_.cells.data()));
    }
    cell.tour_w += w;
    return w * double(tour_id_) / cell.sum_w;
  }

  static void rescale(flat_cell_t& cell, double log_ref) {
    const double f = std::exp(cell.ref - log_ref);
    cell.sum_w *= f;
    cell.sum_wr2 *= f;
    cell.sum_wrg2 *= f;
    cell.sum_w2 *= f * f;
    cell.tour_w *= f;
    cell.ref = log_ref;
  }

  std::size_t type(std::size_t monomer) const { return opt_.sequence->types[monomer]; }

  // Uniform in (0, 1) from one draw.
  double uniform() { return (double(engine_()) + 0.5) * (1.0 / 4294967296.0); }

  const flatperm_options_t& opt_;
  const std::vector<vec3D_t<int>>& steps_;
  const std::size_t z_;
  std::mt19937& engine_;
  using chain_t = growing_chain_t<Index>;
  chain_t chain_;
  std::vector<int> pair_;  // the sequence's contact values, as whole numbers
  flat_histogram_t hist_;

  std::vector<int> reverse_;       // 1 where the step's reverse is a step too
  std::vector<double> log_count_;  // log c for c = 0 .. z
  std::vector<int> contacts_;      // contacts of the chain up to each depth
  std::vector<int> bends_;
  std::vector<int> surface_;           // surface contacts of the chain up to each depth
  std::vector<std::size_t> kids_;      // children chosen at each depth
  std::vector<std::size_t> next_;      // next child to grow
  std::vector<double> child_log_w_;    // log weight of each child
  std::vector<std::size_t> children_;  // z slots per depth: the steps to the children

  std::vector<std::size_t> touched_;  // cells the current tour reached
  std::uint64_t tour_id_ = 0;
};

}  // namespace

std::size_t flatperm_cells(const flatperm_options_t& options,
                           const std::vector<vec3D_t<int>>& steps) {
  const std::size_t n = options.monomers;
  const std::size_t mc = contact_axis(options, steps).second;
  if (mc == 0) return 0;
  const std::size_t bc = options.bends ? std::max<std::size_t>(n - 1, 1) : 1;
  const std::size_t sc = options.surface_contacts ? std::max<std::size_t>(n, 1) : 1;
  const std::size_t hc = height_axis(options, steps).second;
  // The product in double first: it only has to tell when the exact one would overflow.
  const double cells = double(n) * double(mc) * double(bc) * double(sc) * double(hc);
  if (!(cells < double(std::numeric_limits<std::size_t>::max()) / 2)) return 0;
  return n * mc * bc * sc * hc;
}

namespace {

// The checks of every run before its first tour.
void check_run(const flatperm_options_t& options, const std::vector<vec3D_t<int>>& steps,
               std::uint64_t tours) {
  if (options.monomers == 0) throw std::invalid_argument("monomers must be at least 1");
  if (steps.empty()) throw std::invalid_argument("the lattice needs at least one step");
  for (const auto& s : steps)
    if (s.x == 0 && s.y == 0 && s.z == 0)
      throw std::invalid_argument("the zero step is not a lattice step");
  ensure_coordinates_fit(steps, options.monomers);
  if (options.boxed && !options.box.contains({0, 0, 0}))
    throw std::invalid_argument("the box must contain the origin, where chains start");
  check_surface_model(options.surface, 0);
  if (options.surface.largest_gain() != 0.0 || options.surface.force != 0.0)
    throw std::invalid_argument(
        "a flat histogram grows athermal chains: surface energies and forces come later, "
        "from its surface and height axes");
  if (options.surface_contacts && !options.surface.wall)
    throw std::invalid_argument("a surface-contacts axis needs a wall");
  if (options.sequence != nullptr) {
    check_sequence_model(*options.sequence, options.monomers);
    if (!options.sequence->integral())
      throw std::invalid_argument(
          "a flat histogram over contact values needs whole-number contact values");
  }
  const std::size_t cells = flatperm_cells(options, steps);
  if (cells == 0 || cells > kMaxCells)
    throw std::length_error("the histogram would need too many cells (more than " +
                            std::to_string(kMaxCells) + "): fewer monomers or fewer axes");
  ensure_growth_fits(options.monomers, tours);
  // The cells, and the arrays of their numbers that the caller gets.
  ensure_memory_fits(static_cast<double>(cells) * (sizeof(flat_cell_t) + 7 * sizeof(double)),
                     "a flatPERM histogram of " + std::to_string(cells) + " cells");
}

// Calls f with the runner the options need.
template <typename F>
flat_histogram_t with_runner(const flatperm_options_t& options,
                             const std::vector<vec3D_t<int>>& steps, std::mt19937& engine, F&& f) {
  if (options.sequence != nullptr) {
    flat_runner_t<site_map_t> runner(options, steps, engine);
    f(runner);
    return runner.take();
  }
  flat_runner_t<occupied_set_t> runner(options, steps, engine);
  f(runner);
  return runner.take();
}

}  // namespace

flat_histogram_t flatperm_run(const flatperm_options_t& options,
                              const std::vector<vec3D_t<int>>& steps, std::uint64_t tours,
                              std::mt19937& engine, interrupt_check_t interrupt) {
  check_run(options, steps, tours);
  return with_runner(options, steps, engine, [&](auto& runner) { runner.run(tours, interrupt); });
}

flat_histogram_t flatperm_run_resumable(const flatperm_options_t& options,
                                        const std::vector<vec3D_t<int>>& steps, std::uint64_t tours,
                                        std::mt19937& engine, interrupt_check_t interrupt,
                                        flat_histogram_t* so_far, double seconds) {
  check_run(options, steps, tours);
  if (so_far != nullptr && so_far->tours > tours)
    throw std::invalid_argument("the histogram to go on with holds more tours than the run");
  return with_runner(options, steps, engine, [&](auto& runner) {
    if (so_far != nullptr) runner.resume(std::move(*so_far));
    runner.run_for(tours, seconds, interrupt);
  });
}

}  // namespace sorvel
