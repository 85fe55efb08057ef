#include <algorithm>
#include <string>
#include <vector>

#include "bindings/_core/core.hpp"
#include "bindings/_core/pivot_chain.hpp"
#include "pivot/pivot_tree.hpp"

namespace sorvel::native {

namespace {

template <typename T>
py::array_t<T> copied(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

template <typename T>
std::vector<T> field(const py::dict& state, const char* name) {
  if (!state.contains(name))
    throw std::invalid_argument(std::string("a chain state lacks ") + name);
  const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(state[name]);
  if (!a || a.ndim() != 1)
    throw std::invalid_argument(std::string("a chain state's ") + name + " is not a 1-D array");
  return std::vector<T>(a.data(), a.data() + a.size());
}

}  // namespace

void bind_pivot(py::module_& m) {
  bind_pivot_stretch(m);
  using tree = seeded_chain_t<pivot_tree_t>;
  auto cls = bind_pivot_chain<pivot_tree_t>(
      m, "PivotTree", "Pivot chain on a SAW-tree: attempts cost O(log N) or less.");
  cls.def(
      "state",
      [](tree& s) {
        chain_in_use_t use(s.busy);
        std::vector<std::uint8_t> leaves, turns;
        const vec3D_t<int> first = s.chain.state(leaves, turns);
        py::dict out;
        out["first"] = copied(std::vector<std::int32_t>{first.x, first.y, first.z});
        out["leaves"] = copied(leaves);
        out["turns"] = copied(turns);
        out["engine"] = copied(engine_state(s.engine));
        return out;
      },
      "The chain as it stands, to go on with later through pivot_restore: a dict of "
      "`first` (site 0), `leaves` (one byte a site) and `turns` (one byte a node of the "
      "tree), and `engine` (the random engine's state). The move mix is not part of it.");
  m.def(
      "pivot_restore",
      [](const int_array& steps, const py::dict& state) {
        try {
          const auto table = steps_from(steps);
          const auto first = field<std::int32_t>(state, "first");
          if (first.size() != 3)
            throw std::invalid_argument("a chain state's first site is 3 ints");
          const vec3D_t<int> site{first[0], first[1], first[2]};
          const auto leaves = field<std::uint8_t>(state, "leaves");
          ensure_coordinates_fit(table, leaves.size(), site);
          auto chain =
              pivot_tree_t::restored(table, site, leaves, field<std::uint8_t>(state, "turns"));
          return tree{std::move(chain), engine_from_state(field<std::uint32_t>(state, "engine"))};
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("steps"), py::arg("state"),
      "The PivotTree that `state()` described, on the lattice `steps`: every later attempt "
      "of it draws and decides as the chain that was saved would have (set its moves again "
      "with set_moves).");
  m.def(
      "symmetry_matrices",
      [](const int_array& steps) {
        const symmetry_group_t group = lattice_symmetries(steps_from(steps));
        py::array_t<std::int32_t> out(
            {static_cast<py::ssize_t>(group.size()), py::ssize_t{3}, py::ssize_t{3}});
        auto o = out.mutable_unchecked<3>();
        for (py::ssize_t g = 0; g < o.shape(0); ++g) {
          const auto& e = group.elements[static_cast<std::size_t>(g)];
          for (py::ssize_t i = 0; i < 3; ++i)
            for (py::ssize_t j = 0; j < 3; ++j) o(g, i, j) = e.perm[i] == j ? e.sign[i] : 0;
        }
        return out;
      },
      py::arg("steps"),
      "The lattice symmetries the pivot chains use, as (G, 3, 3) matrices; the identity first.");
  m.def(
      "pivot_rod",
      [](const int_array& steps, std::size_t monomers, const word_array& words) {
        try {
          const auto table = steps_from(steps);
          ensure_coordinates_fit(table, monomers);
          return seeded_chain_t<pivot_tree_t>{pivot_tree_t(table, monomers), engine_from(words)};
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("steps"), py::arg("monomers"), py::arg("words"),
      "A PivotTree in the straight walk of `monomers` sites along the first step.");
  m.def(
      "pivot_join",
      [](const int_array& steps, const byte_array& head, const byte_array& tail,
         const byte_array& order, const word_array& words) -> py::object {
        try {
          const auto table = steps_from(steps);
          if (head.ndim() != 1 || tail.ndim() != 1 || order.ndim() != 1)
            throw std::invalid_argument("head, tail and order must be 1-D arrays");
          std::vector<std::uint8_t> h(head.data(), head.data() + head.size());
          const std::vector<std::uint8_t> t(tail.data(), tail.data() + tail.size());
          const std::vector<std::uint8_t> o(order.data(), order.data() + order.size());
          ensure_coordinates_fit(table, h.size() + t.size() + 1);
          auto engine = engine_from(words);
          std::vector<pivot_tree_t> out;
          bool joined = false;
          {
            py::gil_scoped_release release;
            joined = pivot_tree_t::join(table, std::move(h), t, o, out);
          }
          if (!joined) return py::none();
          return py::cast(seeded_chain_t<pivot_tree_t>{std::move(out.front()), engine});
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("steps"), py::arg("head"), py::arg("tail"), py::arg("order"), py::arg("words"),
      "A PivotTree in the walk from the origin of bonds `head` (step indices of a "
      "self-avoiding walk) and then `tail` (likewise) turned about the joint by the first "
      "symmetry of `order` (identities skipped) that keeps the union self-avoiding; None when "
      "none does. The pivot test of the tree checks the join.");
}

}  // namespace sorvel::native
