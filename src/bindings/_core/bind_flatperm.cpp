#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/_core/core.hpp"
#include "bindings/_core/records.hpp"
#include "flatperm/flatperm.hpp"

namespace sorvel::native {
namespace {

// One number of every cell as an (n, contact_cols, bend_cols) array, or with
// surface or height axes an (n, contact_cols, bend_cols, surface_cols,
// height_cols) one.
template <typename T, typename Field>
py::array_t<T> cells_array(const flat_histogram_t& h, Field field) {
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(h.monomers),
                                 static_cast<py::ssize_t>(h.contact_cols),
                                 static_cast<py::ssize_t>(h.bend_cols)};
  if (h.surface_cols > 1 || h.height_cols > 1) {
    shape.push_back(static_cast<py::ssize_t>(h.surface_cols));
    shape.push_back(static_cast<py::ssize_t>(h.height_cols));
  }
  py::array_t<T> out(shape);
  T* o = out.mutable_data();
  for (const auto& cell : h.cells) *o++ = cell.*field;
  return out;
}

using flat_block = record_t<flat_block_tag>;

// A histogram handed back unfinished, as the runner takes it, with its engine.
flat_histogram_t histogram_of_record(const py::object& record, std::mt19937& engine) {
  if (!py::isinstance<flat_block>(record))
    throw py::type_error("resume must be a FlatBlock that flatperm_run handed back unfinished");
  const py::dict fields = record.cast<const flat_block&>().fields;
  if (!fields.contains("resume") || fields["resume"].is_none())
    throw py::value_error(
        "the histogram to go on with is finished: there is nothing to go on with");
  const auto cells = [&](const char* name) {
    auto a = py::array::ensure(fields[name]);
    if (!a || (a.ndim() != 3 && a.ndim() != 5))
      throw py::value_error(std::string("the histogram to go on with has no cells ") + name);
    return a;
  };
  const py::array ref = cells("ref");
  flat_histogram_t h;
  h.monomers = static_cast<std::size_t>(ref.shape(0));
  h.contact_cols = static_cast<std::size_t>(ref.shape(1));
  h.bend_cols = static_cast<std::size_t>(ref.shape(2));
  if (ref.ndim() == 5) {  // with surface and height axes
    h.surface_cols = static_cast<std::size_t>(ref.shape(3));
    h.height_cols = static_cast<std::size_t>(ref.shape(4));
  }
  h.contact_low = fields["contact_low"].cast<long>();
  h.height_low = fields["height_low"].cast<long>();
  h.tours = fields["tours"].cast<std::uint64_t>();
  h.cells.resize(static_cast<std::size_t>(ref.size()));
  const auto fill = [&](const char* name, auto member) {
    using T = std::remove_reference_t<decltype(flat_cell_t{}.*member)>;
    const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(cells(name));
    if (!a || static_cast<std::size_t>(a.size()) != h.cells.size())
      throw py::value_error(std::string("the histogram to go on with has damaged cells ") + name);
    const T* v = a.data();
    for (auto& cell : h.cells) cell.*member = *v++;
  };
  fill("ref", &flat_cell_t::ref);
  fill("sum_w", &flat_cell_t::sum_w);
  fill("sum_w2", &flat_cell_t::sum_w2);
  fill("sum_wr2", &flat_cell_t::sum_wr2);
  fill("sum_wrg2", &flat_cell_t::sum_wrg2);
  fill("samples", &flat_cell_t::samples);
  fill("cell_tours", &flat_cell_t::cell_tours);
  const py::dict carry = fields["resume"];
  const auto words = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(
      carry.contains("engine") ? py::object(carry["engine"]) : py::object(py::none()));
  if (!words) throw py::value_error("the histogram to go on with lacks its engine");
  try {
    engine =
        engine_from_state(std::vector<std::uint32_t>(words.data(), words.data() + words.size()));
  } catch (const std::invalid_argument& e) {
    throw py::value_error(std::string("the histogram to go on with: ") + e.what());
  }
  return h;
}

record_t<flat_block_tag> run_flatperm(
    std::size_t monomers,
    const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& steps,
    bool contacts, bool bends, std::optional<std::array<std::array<int, 3>, 2>> box,
    std::uint64_t tours,
    const py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>& words,
    const stop_token_t* stop,
    const std::optional<py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>>&
        types,
    const std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>>&
        pair_contact,
    bool wall, int height_axis, long slit, bool surface, bool height, double seconds,
    const py::object& resume) {
  if (!(seconds >= 0.0)) throw py::value_error("seconds must be at least 0");
  if (types.has_value() != pair_contact.has_value())
    throw py::value_error("types and pair_contact go together");
  std::optional<sequence_model_t> sequence;
  if (types) sequence = sequence_from(*types, *pair_contact, monomers);
  flatperm_options_t options;
  options.surface.wall = wall;
  options.surface.axis = height_axis;
  options.surface.width = slit;
  options.surface_contacts = surface;
  options.height = height;
  if (sequence) options.sequence = &*sequence;
  options.monomers = monomers;
  options.contacts = contacts;
  options.bends = bends;
  if (box) {
    options.boxed = true;
    const auto& [low, high] = *box;
    options.box = {{low[0], low[1], low[2]}, {high[0], high[1], high[2]}};
  }
  const auto table = steps_from(steps);
  auto engine = engine_from(words);
  flat_histogram_t h;
  const bool resumable = seconds > 0.0 || !resume.is_none();
  if (!resumable) {
    py::gil_scoped_release release;
    h = flatperm_run(options, table, tours, engine, stop_check(stop));
  } else {
    std::optional<flat_histogram_t> so_far;
    if (!resume.is_none()) so_far.emplace(histogram_of_record(resume, engine));
    try {
      py::gil_scoped_release release;
      h = flatperm_run_resumable(options, table, tours, engine, stop_check(stop),
                                 so_far ? &*so_far : nullptr, seconds);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
  }
  py::dict out;
  out["tours"] = h.tours;
  out["contact_low"] = h.contact_low;
  out["height_low"] = h.height_low;
  out["ref"] = cells_array<double>(h, &flat_cell_t::ref);
  out["sum_w"] = cells_array<double>(h, &flat_cell_t::sum_w);
  out["sum_w2"] = cells_array<double>(h, &flat_cell_t::sum_w2);
  out["sum_wr2"] = cells_array<double>(h, &flat_cell_t::sum_wr2);
  out["sum_wrg2"] = cells_array<double>(h, &flat_cell_t::sum_wrg2);
  out["samples"] = cells_array<std::int64_t>(h, &flat_cell_t::samples);
  out["cell_tours"] = cells_array<std::int64_t>(h, &flat_cell_t::cell_tours);
  out["resume"] = py::none();
  if (h.tours < tours) {
    py::dict carry;
    const auto state = engine_state(engine);
    py::array_t<std::uint32_t> words(static_cast<py::ssize_t>(state.size()));
    std::copy(state.begin(), state.end(), words.mutable_data());
    carry["engine"] = words;
    out["resume"] = carry;
  }
  return make_record<flat_block_tag>(std::move(out));
}

}  // namespace

void bind_flatperm(py::module_& m) {
  bind_record<flat_block_tag>(
      m, "FlatBlock",
      {"tours", "contact_low", "height_low", "ref", "sum_w", "sum_w2", "sum_wr2", "sum_wrg2",
       "samples", "cell_tours", "resume"},
      "A flat histogram grown by one block of tours: `tours`, the contacts value of the\n"
      "first column `contact_low`, the height of the first height column `height_low`, and\n"
      "per cell (n - 1, contacts, bends[, surface contacts, height]): the log scale `ref`\n"
      "of its sums, `sum_w`, `sum_w2` (over tours, squared), `sum_wr2`, `sum_wrg2`, the\n"
      "chains recorded `samples` and the tours that reached it `cell_tours`; `resume` is\n"
      "None for a finished block, else what flatperm_run(resume=) needs to go on with it.");
  m.def(
      "flatperm_cells",
      [](std::size_t monomers,
         const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& steps,
         bool contacts, bool bends,
         const std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>>&
             pair_contact,
         bool wall, int height_axis, long slit, bool surface, bool height) {
        flatperm_options_t options;
        options.monomers = monomers;
        options.contacts = contacts;
        options.bends = bends;
        options.surface.wall = wall;
        options.surface.axis = height_axis;
        options.surface.width = slit;
        options.surface_contacts = surface;
        options.height = height;
        // The contacts axis of a heteropolymer spans its matrix's values;
        // the types do not change it.
        std::optional<sequence_model_t> sequence;
        if (pair_contact) {
          sequence = sequence_from(py::array_t<std::uint8_t>(0), *pair_contact, 0);
          options.sequence = &*sequence;
        }
        return flatperm_cells(options, steps_from(steps));
      },
      py::arg("monomers"), py::arg("steps"), py::arg("contacts"), py::arg("bends"),
      py::arg("pair_contact") = py::none(), py::arg("wall") = false, py::arg("height_axis") = 2,
      py::arg("slit") = 0, py::arg("surface") = false, py::arg("height") = false,
      "The cells of a flatPERM histogram (0 when their number would not fit a size_t);\n"
      "with `pair_contact`, of a heteropolymer's histogram over contact values; with\n"
      "`surface` or `height`, with those axes too (the height's span set by `wall` and `slit`).");
  m.def(
      "flatperm_run", &run_flatperm, py::arg("monomers"), py::arg("steps"), py::arg("contacts"),
      py::arg("bends"), py::arg("box"), py::arg("tours"), py::arg("words"),
      py::arg("stop") = nullptr, py::arg("types") = py::none(),
      py::arg("pair_contact") = py::none(), py::arg("wall") = false, py::arg("height_axis") = 2,
      py::arg("slit") = 0, py::arg("surface") = false, py::arg("height") = false,
      py::arg("seconds") = 0.0, py::arg("resume") = py::none(),
      "Runs `tours` tours of flat-histogram PERM from the origin (inside the box of (low,\n"
      "high) corners `box`, when given) and returns its histogram:\n"
      "a dict of (monomers, contact_cols, bend_cols) arrays (weight sums relative to the\n"
      "per-cell log scale `ref`, samples, tours per cell) and the tour count.\n"
      "The interpreter lock is released while it runs; a raised stop token ends it with Stopped.\n"
      "With `types` and `pair_contact` (whole numbers), the contacts axis holds the summed\n"
      "contact values of the pairs of types, column 0 being the value `contact_low`.\n"
      "With `wall` the chains are grafted at height 0 (coordinate `height_axis`) above a\n"
      "wall (below a second one at `slit` when > 0); `surface` adds an axis of the surface\n"
      "contacts (monomers after the first on a wall), `height` one of the last site's height\n"
      "(column 0 at `height_low`); the arrays are then (n, contacts, bends, surface, height).\n"
      "With `seconds` > 0 the run may end after the tour during which that much time\n"
      "passed, unfinished (`resume` not None); `resume=` such a block goes on with it:\n"
      "the tours come out as one call would grow them.");
}

}  // namespace sorvel::native
