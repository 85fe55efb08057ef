// The pivot chains as the native modules bind them: tarvel._core binds the
// SAW-tree, tarvel._testing the hash-set reference and the per-attempt
// decisions of both.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/_core/core.hpp"
#include "bindings/_core/records.hpp"
#include "pivot/pivot_moves.hpp"
#include "pivot/pivot_tree.hpp"
#include "runtime/growth_limits.hpp"

namespace sorvel::native {

using int_array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using word_array = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using byte_array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

/// Raised while a call uses a chain: a run lets go of the interpreter lock,
/// and another thread must not change the walk under it.
struct busy_flag_t {
  std::atomic<bool> set{false};
  busy_flag_t() = default;
  busy_flag_t(busy_flag_t&& /*moved*/) noexcept {}  // a chain being made is never in use
};

/// A pivot chain with its own seeded engine: successive runs continue one
/// stream. Both native modules convert it (tarvel._testing takes the tree of
/// tarvel._core), so it has external linkage and one caster everywhere.
template <typename Chain>
struct seeded_chain_t {
  seeded_chain_t(Chain walk, std::mt19937 seeded) : chain(std::move(walk)), engine(seeded) {}

  Chain chain;
  std::mt19937 engine;
  move_mix_t mix{};  // pivots only until set_moves
  busy_flag_t busy{};
};

/// Marks a chain in use for the lifetime of the scope; RuntimeError when it
/// already is (a call on another thread).
class chain_in_use_t {
 public:
  explicit chain_in_use_t(busy_flag_t& flag) : flag_(flag) {
    if (flag_.set.exchange(true))
      throw std::runtime_error(
          "this pivot chain is in use by a call on another thread; use each chain from one "
          "thread at a time");
  }
  ~chain_in_use_t() { flag_.set.store(false); }
  chain_in_use_t(const chain_in_use_t&) = delete;
  chain_in_use_t& operator=(const chain_in_use_t&) = delete;

 private:
  busy_flag_t& flag_;
};

}  // namespace sorvel::native

namespace pybind11::detail {
// A pivot chain made by __new__ without __init__ is refused like every bound class.
template <typename Chain>
class type_caster<sorvel::native::seeded_chain_t<Chain>>
    : public constructed_caster<sorvel::native::seeded_chain_t<Chain>> {};
}  // namespace pybind11::detail

namespace sorvel::native {

/// A walk given as an (N, 3) integer array, N >= 2.
inline std::vector<vec3D_t<int>> points_from(const int_array& points) {
  if (points.ndim() != 2 || points.shape(1) != 3 || points.shape(0) < 2)
    throw py::value_error("a pivot walk must be an (N, 3) integer array with N >= 2");
  return steps_from(points);
}

/// A walk as an (N, 3) int32 array.
inline py::array_t<std::int32_t> points_to_array(const std::vector<vec3D_t<int>>& points) {
  py::array_t<std::int32_t> out({static_cast<py::ssize_t>(points.size()), py::ssize_t{3}});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t j = 0; j < o.shape(0); ++j) {
    const auto& p = points[static_cast<std::size_t>(j)];
    o(j, 0) = p.x;
    o(j, 1) = p.y;
    o(j, 2) = p.z;
  }
  return out;
}

/// The values as an array that owns them, without a copy: 1-D, or with
/// `columns` columns.
inline py::array_t<double> to_array(std::vector<double>&& values, std::size_t columns = 0) {
  auto* held = new std::vector<double>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  if (columns == 0)
    return py::array_t<double>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
  const auto cols = static_cast<py::ssize_t>(columns);
  return py::array_t<double>({static_cast<py::ssize_t>(held->size()) / cols, cols}, held->data(),
                             owner);
}

/// Makes `attempts` attempts of a chain under its mix, as a run draws them;
/// whether each was accepted.
template <typename Chain>
py::array_t<bool> accepts(seeded_chain_t<Chain>& s, std::size_t attempts) {
  chain_in_use_t use(s.busy);
  py::array_t<bool> out(static_cast<py::ssize_t>(attempts));
  auto o = out.mutable_unchecked<1>();
  bool local = false;
  for (std::size_t a = 0; a < attempts; ++a)
    o(static_cast<py::ssize_t>(a)) = attempt_once(s.chain, s.engine, s.mix, local);
  return out;
}

/// Binds a pivot chain class: construction from a walk, runs, the walk and
/// its measures.
/// The record a pivot chain's run hands back, bound in every module that binds a chain.
inline void bind_pivot_stretch(py::module_& m) {
  bind_record<pivot_stretch_tag>(
      m, "PivotStretch",
      {"r2", "rg2", "kinds", "attempts", "accepted", "local_attempts", "local_accepted"},
      "What a pivot chain's run hands back: the series `r2`, `rg2` (empty unless asked) and\n"
      "`kinds` (bonds of each class per record, (records, classes)), the `attempts` made\n"
      "(fewer than asked when its time ran out), and `accepted`, `local_attempts` and\n"
      "`local_accepted` over the run.",
      /*local=*/true);
}

template <typename Chain>
py::class_<seeded_chain_t<Chain>> bind_pivot_chain(py::module_& m, const char* name,
                                                   const char* doc) {
  using seeded = seeded_chain_t<Chain>;
  py::class_<seeded> cls(m, name, doc);
  cls.def(py::init([](const int_array& steps, const int_array& points, const word_array& words) {
            try {
              const auto table = steps_from(steps);
              const auto walk = points_from(points);
              ensure_coordinates_fit(table, walk.size(), walk.front());
              return seeded{Chain(table, walk), engine_from(words)};
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
          }),
          py::arg("steps"), py::arg("points"), py::arg("words"),
          "A chain in the self-avoiding walk `points` of the lattice `steps`, its engine "
          "seeded from `words`.")
      .def(
          "set_moves",
          [](seeded& s, double local, double ends, int bonds) {
            chain_in_use_t use(s.busy);
            try {
              const move_mix_t mix = move_mix_t::of(local, ends);
              if (mix.local != 0) s.chain.enable_local(bonds);
              s.mix = mix;
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
          },
          py::arg("local"), py::arg("ends") = 0.0, py::arg("bonds") = 2,
          "Make a fraction `local` of the attempts local moves of `bonds` bonds, a fraction "
          "`ends` of those at an end of the walk; 0 (the default) draws pivots only.")
      .def(
          "run",
          [](seeded& s, std::uint64_t attempts, std::uint64_t every, bool rg2,
             const stop_token_t* stop, bool kinds, double seconds) {
            pivot_series_t series;
            {
              chain_in_use_t use(s.busy);
              py::gil_scoped_release release;
              const pivot_records_t records{rg2, kinds};
              if constexpr (std::is_same_v<Chain, pivot_tree_t>) {
                // The loop runs on the tree of the walk's dimension itself.
                series = s.chain.visit([&](auto& tree) {
                  return run_pivots(tree, s.engine, attempts, every, records, s.mix,
                                    stop_check(stop), seconds);
                });
              } else {
                series = run_pivots(s.chain, s.engine, attempts, every, records, s.mix,
                                    stop_check(stop), seconds);
              }
            }
            py::dict out;
            out["r2"] = to_array(std::move(series.r2));
            out["rg2"] = to_array(std::move(series.rg2));
            out["kinds"] = to_array(std::move(series.kinds), s.chain.kind_counts().size());
            out["attempts"] = series.attempts;
            out["accepted"] = series.accepted;
            out["local_attempts"] = series.local_attempts;
            out["local_accepted"] = series.local_accepted;
            return make_record<pivot_stretch_tag>(std::move(out));
          },
          py::arg("attempts"), py::arg("every") = 0, py::arg("rg2") = false,
          py::arg("stop") = nullptr, py::arg("kinds") = false, py::arg("seconds") = 0.0,
          "Make `attempts` attempts; returns a PivotStretch: r2 (and rg2, and kinds: the "
          "bonds of each class, when asked) recorded after every `every`-th attempt (none "
          "for 0), attempts, accepted, local_attempts, local_accepted. With `seconds` > 0 "
          "and `every` > 0 the run ends at the first record after that long (a later run "
          "goes on with the records one run would have made).")
      .def(
          "walk",
          [](seeded& s) {
            chain_in_use_t use(s.busy);
            return points_to_array(s.chain.points());
          },
          "The current walk, an (N, 3) int32 array.")
      .def(
          "compact_walk",
          [](seeded& s) {
            chain_in_use_t use(s.busy);
            const auto n = static_cast<py::ssize_t>(s.chain.monomers());
            py::array_t<std::uint8_t> bonds(n);
            const vec3D_t<int> first = s.chain.compact_walk(bonds.mutable_data());
            py::array_t<std::int32_t> site(3);
            auto o = site.mutable_unchecked<1>();
            o(0) = first.x;
            o(1) = first.y;
            o(2) = first.z;
            return py::make_tuple(site, bonds[py::slice(1, n, 1)]);
          },
          "The current walk as (site 0, the step index of each of its N - 1 bonds): one "
          "byte per site.")
      .def_property_readonly(
          "kind_counts",
          [](seeded& s) {
            chain_in_use_t use(s.busy);
            const auto& c = s.chain.kind_counts();
            return py::array_t<std::int64_t>(static_cast<py::ssize_t>(c.size()),
                                             std::vector<std::int64_t>(c.begin(), c.end()).data());
          },
          "Bonds of each class of steps now.")
      .def(
          "r2",
          [](seeded& s) {
            chain_in_use_t use(s.busy);
            return s.chain.r2();
          },
          "Squared end-to-end distance.")
      .def(
          "rg2",
          [](seeded& s) {
            chain_in_use_t use(s.busy);
            return s.chain.rg2();
          },
          "Squared radius of gyration.")
      .def_property_readonly("monomers", [](const seeded& s) { return s.chain.monomers(); })
      .def_property_readonly(
          "memory_bytes", [](const seeded& s) { return s.chain.memory_bytes(); },
          "Bytes the chain holds for its walk.")
      .def_property_readonly(
          "symmetries", [](const seeded& s) { return s.chain.group().size(); },
          "Order of the lattice's symmetry group (the identity included).")
      .def("__repr__", [name](const seeded& s) {
        return std::string(name) + "(monomers=" + std::to_string(s.chain.monomers()) +
               ", symmetries=" + std::to_string(s.chain.group().size()) + ")";
      });
  return cls;
}

}  // namespace sorvel::native
