#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "bindings/_core/core.hpp"
#include "bindings/_core/records.hpp"
#include "growth/tours.hpp"

namespace sorvel::native {
namespace {

using double_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using word_array = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using step_array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using type_array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using length_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// How a caller-supplied function is called: with NumPy views and tuples, or
// (for the energy and boundary functions of `_tarvel`) with its chain and point types.
enum class call_style : int { none = 0, numpy = 1, chain = 2 };

// An energy function's result as a float: TypeError for anything else.
double as_double(const py::object& value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The Python functions of a run and how to call them. The interpreter lock
// is taken for each call only; the loops run without it.
struct python_hooks_t {
  py::object energy;
  py::object inside;
  call_style energy_style = call_style::none;
  call_style inside_style = call_style::none;

  double call_energy(const single_chain_t<int>& chain, const vec3D_t<int>& site) const {
    py::gil_scoped_acquire gil;
    if (energy_style == call_style::chain)
      return as_double(
          energy(py::cast(&chain, py::return_value_policy::reference), py::cast(site)));
    // A read-only view of the chain's sites: no copy, valid for this call.
    static_assert(sizeof(vec3D_t<int>) == 3 * sizeof(std::int32_t));
    py::array view(py::dtype::of<std::int32_t>(),
                   {static_cast<py::ssize_t>(chain.monomers), py::ssize_t{3}},
                   {static_cast<py::ssize_t>(sizeof(vec3D_t<int>)),
                    static_cast<py::ssize_t>(sizeof(std::int32_t))},
                   chain.points.data(), py::none());
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    double e = 0.0;
    try {
      e = as_double(energy(view, py::make_tuple(site.x, site.y, site.z)));
    } catch (...) {
      // The traceback holds the function's frame, and the frame the view:
      // anything that shows locals later reads it.
      if (Py_REFCNT(view.ptr()) > 1) hand_over_storage(view, chain);
      throw;
    }
    if (Py_REFCNT(view.ptr()) > 1) {
      hand_over_storage(view, chain);
      throw py::value_error(
          "the energy function kept the chain it was given; it is valid for the call only "
          "(copy it with numpy.array(points) to keep it)");
    }
    return e;
  }

  // A view still referred to after its call ends the run with an exception,
  // but must stay readable: the chain's storage goes to the view's base, and
  // the chain continues on a copy of its sites. Arrays sliced from the view
  // have the view as their base, so they keep that storage alive too.
  static void hand_over_storage(const py::array& view, const single_chain_t<int>& chain) {
    using points_t = std::vector<vec3D_t<int>>;
    // The grower's chain is not const; the hook contract lets it move storage.
    auto& points = const_cast<points_t&>(chain.points);
    auto owned = std::make_unique<points_t>();
    owned->swap(points);
    const points_t& kept = *owned;
    py::capsule base(owned.get(), [](void* p) { delete static_cast<points_t*>(p); });
    static_cast<void>(owned.release());  // the capsule deletes it now
    auto* proxy = py::detail::array_proxy(view.ptr());
    PyObject* before = proxy->base;
    proxy->base = base.release().ptr();
    Py_XDECREF(before);
    try {
      points.reserve(kept.capacity());
      points.assign(kept.begin(), kept.end());
    } catch (const std::bad_alloc&) {
      points.clear();  // the run is ending with an exception already
    }
  }

  bool call_inside(const vec3D_t<int>& site) const {
    py::gil_scoped_acquire gil;
    const py::object answer = inside_style == call_style::chain
                                  ? inside(py::cast(site))
                                  : inside(py::make_tuple(site.x, site.y, site.z));
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
};

std::vector<double> log_thresholds(const std::optional<double_array>& values, std::size_t n,
                                   const char* name) {
  if (!values) return {};
  if (values->ndim() != 1 || static_cast<std::size_t>(values->size()) != n)
    throw py::value_error(std::string(name) + " thresholds must be a 1-D array of " +
                          std::to_string(n) + " values");
  return {values->data(), values->data() + n};
}

template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
  return out;
}

using tour_block = record_t<tour_block_tag>;

tour_block block_record(const tour_block_t& block, std::size_t monomers) {
  const auto& s = block.sums;
  py::dict sums;
  sums["shift"] = to_array(s.shift);
  sums["w"] = to_array(s.w);
  sums["ww"] = to_array(s.ww);
  sums["a"] = to_array(s.a);
  sums["aa"] = to_array(s.aa);
  sums["wa"] = to_array(s.wa);
  sums["b"] = to_array(s.b);
  sums["bb"] = to_array(s.bb);
  sums["wb"] = to_array(s.wb);
  sums["w2"] = to_array(s.w2);
  sums["chains"] = to_array(s.chains);
  if (s.observed()) {
    // One row per observable (surface contacts, end height, end x).
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(kLengthObservables),
                                         static_cast<py::ssize_t>(monomers)};
    for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>*>{"o", &s.o},
                                  {"oo", &s.oo},
                                  {"wo", &s.wo}}) {
      py::array_t<double> out(shape);
      std::memcpy(out.mutable_data(), v->data(), v->size() * sizeof(double));
      sums[name] = out;
    }
  }
  const auto kept = static_cast<py::ssize_t>(block.kept_log_weights.size());
  py::array_t<std::int32_t> points({kept, static_cast<py::ssize_t>(monomers), py::ssize_t{3}});
  if (kept > 0)
    std::memcpy(points.mutable_data(), block.kept_points.data(),
                block.kept_points.size() * sizeof(vec3D_t<int>));
  py::dict reweighted;
  const auto& r = block.reweighted;
  if (r.betas > 0) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(r.betas),
                                         static_cast<py::ssize_t>(r.rows)};
    const auto table = [&shape](const std::vector<double>& v) {
      py::array_t<double> out(shape);
      std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
      return out;
    };
    reweighted["shift"] = table(r.shift);
    reweighted["w"] = table(r.w);
    reweighted["a"] = table(r.a);
    reweighted["b"] = table(r.b);
    reweighted["w2"] = table(r.w2);
    if (!r.o.empty()) {
      py::array_t<double> out({static_cast<py::ssize_t>(r.betas),
                               static_cast<py::ssize_t>(kLengthObservables),
                               static_cast<py::ssize_t>(r.rows)});
      std::memcpy(out.mutable_data(), r.o.data(), r.o.size() * sizeof(double));
      reweighted["o"] = out;
    }
  }
  py::dict d;
  d["tours"] = block.tours;
  d["sites"] = block.sites_grown;
  d["sums"] = sums;
  d["reweighted"] = reweighted;
  d["points"] = points;
  d["log_weights"] = to_array(block.kept_log_weights);
  d["tour"] = to_array(block.kept_tours);
  d["resume"] = py::none();
  return make_record<tour_block_tag>(std::move(d));
}

// What carries from tour to tour, with the engine, as the record's `resume` field.
py::dict carry_record(const tour_carry_t& carry, const std::mt19937& engine) {
  py::dict out;
  const auto bytes = [](const std::vector<char>& v) {
    py::array_t<std::uint8_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  out["seen"] = bytes(carry.seen);
  out["unit_step"] = to_array(carry.unit_step);
  out["prior_rel"] = to_array(carry.prior_rel);
  out["seen_k"] = bytes(carry.seen_k);
  out["keeping"] = carry.keeping;
  out["engine"] = to_array(engine_state(engine));
  return out;
}

template <typename T>
std::vector<T> vector_of(const py::handle& value, const char* name) {
  const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) throw py::value_error(std::string("the block to go on with has no array ") + name);
  return std::vector<T>(a.data(), a.data() + a.size());
}

// A block record handed back unfinished, as the grower takes it, with its
// carry and engine; ValueError for a record that is not one.
tour_block_t block_of_record(const py::object& record, tour_carry_t& carry, std::mt19937& engine) {
  if (!py::isinstance<tour_block>(record))
    throw py::type_error("resume must be a TourBlock that grow_block handed back unfinished");
  const py::dict fields = record.cast<const tour_block&>().fields;
  for (const char* name :
       {"tours", "sites", "sums", "reweighted", "points", "log_weights", "tour", "resume"})
    if (!fields.contains(name))
      throw py::value_error(std::string("the block to go on with lacks ") + name);
  if (fields["resume"].is_none())
    throw py::value_error("the block to go on with is finished: there is nothing to go on with");
  tour_block_t block;
  block.tours = fields["tours"].cast<std::size_t>();
  block.sites_grown = fields["sites"].cast<std::uint64_t>();
  const py::dict sums = fields["sums"];
  auto& s = block.sums;
  s.shift = vector_of<double>(sums["shift"], "shift");
  s.w = vector_of<double>(sums["w"], "w");
  s.ww = vector_of<double>(sums["ww"], "ww");
  s.a = vector_of<double>(sums["a"], "a");
  s.aa = vector_of<double>(sums["aa"], "aa");
  s.wa = vector_of<double>(sums["wa"], "wa");
  s.b = vector_of<double>(sums["b"], "b");
  s.bb = vector_of<double>(sums["bb"], "bb");
  s.wb = vector_of<double>(sums["wb"], "wb");
  s.w2 = vector_of<double>(sums["w2"], "w2");
  s.chains = vector_of<std::int64_t>(sums["chains"], "chains");
  if (sums.contains("o")) {  // a surface model's observables
    s.o = vector_of<double>(sums["o"], "o");
    s.oo = vector_of<double>(sums["oo"], "oo");
    s.wo = vector_of<double>(sums["wo"], "wo");
  }
  const py::dict reweighted = fields["reweighted"];
  if (py::len(reweighted) > 0) {
    const auto shift = py::array_t<double>::ensure(reweighted["shift"]);
    if (!shift || shift.ndim() != 2)
      throw py::value_error("the block to go on with has no reweighted table");
    auto& r = block.reweighted;
    r.betas = static_cast<std::size_t>(shift.shape(0));
    r.rows = static_cast<std::size_t>(shift.shape(1));
    r.shift = vector_of<double>(reweighted["shift"], "shift");
    r.w = vector_of<double>(reweighted["w"], "w");
    r.a = vector_of<double>(reweighted["a"], "a");
    r.b = vector_of<double>(reweighted["b"], "b");
    r.w2 = vector_of<double>(reweighted["w2"], "w2");
    if (reweighted.contains("o")) r.o = vector_of<double>(reweighted["o"], "o");
    const std::size_t cells = r.betas * r.rows;
    if (r.w.size() != cells || r.a.size() != cells || r.b.size() != cells || r.w2.size() != cells)
      throw py::value_error("the block to go on with has a damaged reweighted table");
  }
  const auto points = vector_of<std::int32_t>(fields["points"], "points");
  if (points.size() % 3 != 0) throw py::value_error("the block's kept chains are damaged");
  block.kept_points.resize(points.size() / 3);
  for (std::size_t i = 0; i < block.kept_points.size(); ++i)
    block.kept_points[i] = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
  block.kept_log_weights = vector_of<double>(fields["log_weights"], "log_weights");
  block.kept_tours = vector_of<std::int64_t>(fields["tour"], "tour");
  const py::dict c = fields["resume"];
  for (const char* name : {"seen", "unit_step", "prior_rel", "seen_k", "keeping", "engine"})
    if (!c.contains(name))
      throw py::value_error(std::string("the block to go on with lacks its carry ") + name);
  const auto seen = vector_of<std::uint8_t>(c["seen"], "seen");
  carry.seen.assign(seen.begin(), seen.end());
  carry.unit_step = vector_of<double>(c["unit_step"], "unit_step");
  carry.prior_rel = vector_of<double>(c["prior_rel"], "prior_rel");
  const auto seen_k = vector_of<std::uint8_t>(c["seen_k"], "seen_k");
  carry.seen_k.assign(seen_k.begin(), seen_k.end());
  carry.keeping = c["keeping"].cast<bool>();
  try {
    engine = engine_from_state(vector_of<std::uint32_t>(c["engine"], "engine"));
  } catch (const std::invalid_argument& e) {
    throw py::value_error(std::string("the block to go on with: ") + e.what());
  }
  return block;
}

tour_block grow_block(
    std::size_t monomers, std::size_t tours, const step_array& steps, const word_array& words,
    double beta, double stiffness, double contact, const std::optional<step_array>& box,
    const py::object& energy, int energy_style, const py::object& inside, int inside_style,
    const std::optional<double_array>& log_low, const std::optional<double_array>& log_high,
    bool automatic, double chains_per_tour, const std::optional<double_array>& prior_log_w,
    const std::optional<double_array>& prior_chains, double prior_tours, std::size_t keep,
    const stop_token_t* stop, const std::optional<type_array>& types,
    const std::optional<double_array>& pair_contact, const std::optional<double_array>& reweight,
    const std::optional<length_array>& reweight_lengths, bool wall, int height_axis, long slit,
    double surface, const std::optional<double_array>& surface_types, double force, int pull,
    double seconds, const py::object& resume) {
  if (monomers == 0) throw py::value_error("monomers must be at least 1");
  if (types.has_value() != pair_contact.has_value())
    throw py::value_error("types and pair_contact go together");
  std::optional<sequence_model_t> sequence;
  if (types) sequence = sequence_from(*types, *pair_contact, monomers);
  const auto table = steps_from(steps);
  auto engine = engine_from(words);
  growth_model_t model;
  model.beta = beta;
  model.stiffness = stiffness;
  model.contact = contact;
  if (sequence) model.sequence = &*sequence;
  model.surface.wall = wall;
  model.surface.axis = height_axis;
  model.surface.width = slit;
  model.surface.surface = surface;
  model.surface.force = force;
  model.surface.pull = pull;
  if (surface_types) {
    if (surface_types->ndim() != 1)
      throw py::value_error("surface_types must be a 1-D array, one energy per monomer type");
    model.surface.surface_by_type.assign(surface_types->data(),
                                         surface_types->data() + surface_types->size());
  }
  if (reweight) {
    if (reweight->ndim() != 1 || reweight->size() > 256)
      throw py::value_error("reweight must be a 1-D array of at most 256 values");
    model.reweight.assign(reweight->data(), reweight->data() + reweight->size());
  }
  if (reweight_lengths) {
    if (reweight_lengths->ndim() != 1)
      throw py::value_error("reweight_lengths must be a 1-D array of lengths");
    for (py::ssize_t i = 0; i < reweight_lengths->size(); ++i) {
      const std::int64_t n = reweight_lengths->data()[i];
      if (n < 1) throw py::value_error("the lengths to reweight at must be at least 1");
      model.reweight_lengths.push_back(static_cast<std::size_t>(n));
    }
  }
  if (box) {
    if (box->ndim() != 2 || box->shape(0) != 2 || box->shape(1) != 3)
      throw py::value_error("box must be a (2, 3) array of low and high corners");
    auto b = box->unchecked<2>();
    model.boxed = true;
    model.box = {{b(0, 0), b(0, 1), b(0, 2)}, {b(1, 0), b(1, 1), b(1, 2)}};
  }
  tour_thresholds_t thresholds;
  thresholds.log_low = log_thresholds(log_low, monomers + 1, "lower");
  thresholds.log_high = log_thresholds(log_high, monomers + 1, "upper");
  thresholds.automatic = automatic;
  thresholds.chains_per_tour = chains_per_tour;
  thresholds.prior_log_w = log_thresholds(prior_log_w, monomers, "prior");
  thresholds.prior_chains = log_thresholds(prior_chains, monomers, "prior");
  thresholds.prior_tours = prior_tours;

  python_hooks_t python;
  const auto call_energy = [&python](const single_chain_t<int>& chain, const vec3D_t<int>& site) {
    return python.call_energy(chain, site);
  };
  const auto call_inside = [&python](const vec3D_t<int>& site) { return python.call_inside(site); };
  growth_hooks_t hooks;
  if (!energy.is_none()) {
    python.energy = energy;
    python.energy_style = static_cast<call_style>(energy_style);
    hooks.energy = call_energy;
  }
  if (!inside.is_none()) {
    python.inside = inside;
    python.inside_style = static_cast<call_style>(inside_style);
    hooks.inside = call_inside;
  }

  if (!(seconds >= 0.0)) throw py::value_error("seconds must be at least 0");
  std::optional<tour_block_t> block;
  if (seconds == 0.0 && resume.is_none()) {
    try {
      py::gil_scoped_release release;
      block.emplace(grow_tours(monomers, tours, table, model, hooks, thresholds, keep, engine,
                               stop_check(stop)));
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
    return block_record(*block, monomers);
  }
  // A block that may stop between tours and go on later.
  tour_carry_t carry;
  std::optional<tour_block_t> so_far;
  if (!resume.is_none()) so_far.emplace(block_of_record(resume, carry, engine));
  try {
    py::gil_scoped_release release;
    block.emplace(grow_tours_resumable(monomers, tours, table, model, hooks, thresholds, keep,
                                       engine, stop_check(stop), so_far ? &*so_far : nullptr, carry,
                                       seconds));
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  tour_block out = block_record(*block, monomers);
  if (block->tours < tours) out.fields["resume"] = carry_record(carry, engine);
  return out;
}

}  // namespace

void bind_growth(py::module_& m) {
  bind_record<tour_block_tag>(
      m, "TourBlock",
      {"tours", "sites", "sums", "reweighted", "points", "log_weights", "tour", "resume"},
      "A block of tours: `tours` grown, `sites` grown in all, `sums` (the per-length sums,\n"
      "a dict of arrays: shift, w, ww, a, aa, wa, b, bb, wb, w2, chains), `reweighted` (at\n"
      "the inverse temperatures asked for: shift, w, a, b, w2, each (betas, lengths kept);\n"
      "empty\n"
      "without), and the final chains kept: `points` (kept, monomers, 3), `log_weights`,\n"
      "`tour`; `resume` is None for a finished block, else what grow_block(resume=) needs\n"
      "to go on with it (a dict of arrays, the engine's state among them).");
  m.def("grow_block", &grow_block, py::arg("monomers"), py::arg("tours"), py::arg("steps"),
        py::arg("words"), py::arg("beta") = 1.0, py::arg("stiffness") = 0.0,
        py::arg("contact") = 0.0, py::arg("box") = py::none(), py::arg("energy") = py::none(),
        py::arg("energy_style") = 1, py::arg("inside") = py::none(), py::arg("inside_style") = 1,
        py::arg("log_low") = py::none(), py::arg("log_high") = py::none(),
        py::arg("automatic") = false, py::arg("chains_per_tour") = 1.0,
        py::arg("prior_log_w") = py::none(), py::arg("prior_chains") = py::none(),
        py::arg("prior_tours") = 0.0, py::arg("keep") = 0, py::arg("stop") = py::none(),
        py::arg("types") = py::none(), py::arg("pair_contact") = py::none(),
        py::arg("reweight") = py::none(), py::arg("reweight_lengths") = py::none(),
        py::arg("wall") = false, py::arg("height_axis") = 2, py::arg("slit") = 0,
        py::arg("surface") = 0.0, py::arg("surface_types") = py::none(), py::arg("force") = 0.0,
        py::arg("pull") = 2, py::arg("seconds") = 0.0, py::arg("resume") = py::none(),
        "Grow a block of tours (PERM with thresholds, Rosenbluth-Boltzmann chains without)\n"
        "from an engine seeded with `words`; returns a TourBlock (per-length sums, kept chains).\n"
        "Automatic thresholds aim at `chains_per_tour` chains per tour at every length.\n"
        "The interpreter lock is released while growing and taken for each call of a\n"
        "Python energy or boundary function. With `types` (one per monomer) and\n"
        "`pair_contact` (a symmetric (k, k) matrix), a contact between monomers of types\n"
        "a and b adds the energy -pair_contact[a, b] (a heteropolymer). With `reweight`\n"
        "(differences beta' - beta), every chain of energy E also counts at each beta' with\n"
        "its weight times exp(-(beta' - beta) E), at the lengths `reweight_lengths` (all\n"
        "without). With `wall`, chains are grafted at height 0 (coordinate `height_axis`) and\n"
        "stay at height >= 0 (and <= `slit` when > 0); each monomer after the first on a wall\n"
        "gains `surface` (or `surface_types[type]`), and the last one is pulled with `force`\n"
        "along coordinate `pull`; `sums` then also holds o, oo and wo, (3, monomers) each: the\n"
        "tour sums of w times the surface contacts, the end height and the end x, and\n"
        "`reweighted` its o, (betas, 3, lengths kept): the sums of w times each. With\n"
        "`seconds` > 0 the block may end after the tour during which that much time passed,\n"
        "unfinished (`resume` not None); `resume=` such a block goes on with it, the engine\n"
        "as it was: the tours come out as one call would grow them.");
}

}  // namespace sorvel::native
