#include "pivot/saw_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/memory_guard.hpp"

namespace sorvel {
namespace {

constexpr int kMaxDepth = 64;
// Trees of fewer nodes fit the caches: prefetching costs them time.
constexpr std::size_t kPrefetchNodes = std::size_t{1} << 16;
template <int D>
std::array<int, D> truncated(const vec3D_t<int>& v) {
  std::array<int, D> out{};
  const int c[3] = {v.x, v.y, v.z};
  for (int i = 0; i < D; ++i) out[i] = c[i];
  return out;
}

template <int D>
vec3D_t<int> widened(const std::array<int, D>& p) {
  int c[3] = {0, 0, 0};
  for (int i = 0; i < D; ++i) c[i] = p[i];
  return {c[0], c[1], c[2]};
}

template <int D>
inline std::array<int, D> plus(const std::array<int, D>& a, const std::array<int, D>& b) {
  std::array<int, D> out;
  for (int i = 0; i < D; ++i) out[i] = a[i] + b[i];
  return out;
}

template <int D>
inline std::array<int, D> minus(const std::array<int, D>& a, const std::array<int, D>& b) {
  std::array<int, D> out;
  for (int i = 0; i < D; ++i) out[i] = a[i] - b[i];
  return out;
}

// Whether two boxes (lo, -hi) share no point: some lo exceeds the other's hi.
template <int D>
inline bool disjoint(const std::array<int, 2 * D>& a, const std::array<int, 2 * D>& b) {
  bool apart = false;
  for (int i = 0; i < D; ++i) apart |= (a[i] + b[D + i] > 0) | (b[i] + a[D + i] > 0);
  return apart;
}

#if defined(__SSE2__)
// In the plane a box is one 128-bit lane set: one shuffle, one add, one compare.
template <>
inline bool disjoint<2>(const std::array<int, 4>& a, const std::array<int, 4>& b) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data()));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data()));
  const __m128i sums = _mm_add_epi32(va, _mm_shuffle_epi32(vb, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_movemask_epi8(_mm_cmpgt_epi32(sums, _mm_setzero_si128())) != 0;
}
#endif

template <int D>
inline bool inside(const std::array<int, D>& q, const std::array<int, 2 * D>& box) {
  bool in = true;
  for (int i = 0; i < D; ++i) in &= (box[i] <= q[i]) & (q[i] <= -box[D + i]);
  return in;
}

}  // namespace

template <int D>
saw_tree_t<D>::saw_tree_t(const std::vector<vec3D_t<int>>& steps, symmetry_group_t group,
                          const vec3D_t<int>& first, const std::vector<std::uint8_t>& bonds)
    : steps3_(steps), group_(std::move(group)) {
  if (steps.empty() || steps.size() > 255)
    throw std::invalid_argument("a lattice for pivots has 1 to 255 steps");
  const std::size_t n = bonds.size() + 1;
  for (const auto& s : steps) steps_.push_back(truncated<D>(s));
  long longest = 1;
  for (const auto& s : steps)
    longest = std::max({longest, std::labs(s.x), std::labs(s.y), std::labs(s.z)});
  wide_from_ = std::max<std::size_t>(1, kWide / static_cast<std::size_t>(longest));
  ensure_memory_fits(static_cast<double>(n) * bytes_per_site(),
                     "a chain of " + std::to_string(n) + " monomers");
  for (const auto& g : group_.elements) {
    action_t a{};
    for (int i = 0; i < D; ++i) {
      a.perm[i] = g.perm[i];
      a.sign[i] = g.sign[i];
      const std::uint8_t lo = g.perm[i], neg_hi = static_cast<std::uint8_t>(D + g.perm[i]);
      a.lane[i] = g.sign[i] > 0 ? lo : neg_hi;
      a.lane[D + i] = g.sign[i] > 0 ? neg_hi : lo;
    }
    action_.push_back(a);
  }
  leaf_.resize(n);
  leaf_[0] = 0;
  std::copy(bonds.begin(), bonds.end(), leaf_.begin() + 1);
  origin_ = truncated<D>(checked_sub(first, steps[0]));
  lay_out();
  if (is_node(n)) build(root());
  finish_setup();
}

template <int D>
saw_tree_t<D>::saw_tree_t(const std::vector<vec3D_t<int>>& steps, symmetry_group_t group,
                          const vec3D_t<int>& first, const std::vector<std::uint8_t>& leaves,
                          const std::vector<std::uint8_t>& turns)
    : saw_tree_t(steps, std::move(group), first,
                 std::vector<std::uint8_t>(leaves.size() > 1 ? leaves.size() - 1 : 1, 0)) {
  if (leaves.size() < 2 || leaves[0] != 0)
    throw std::invalid_argument("a saved pivot tree needs two leaves or more, the first 0");
  if (turns.size() != narrow_.size() + wide_.size())
    throw std::invalid_argument("a saved pivot tree of " + std::to_string(leaves.size()) +
                                " sites has " + std::to_string(narrow_.size() + wide_.size()) +
                                " nodes, not " + std::to_string(turns.size()));
  for (const std::uint8_t s : leaves)
    if (s >= steps_.size()) throw std::invalid_argument("a saved leaf is not a step");
  for (const std::uint8_t t : turns)
    if (static_cast<int>(t) >= group_.size())
      throw std::invalid_argument("a saved turn is not a symmetry of the lattice");
  std::copy(leaves.begin(), leaves.end(), leaf_.begin());
  for (std::size_t k = 0; k < narrow_.size(); ++k) narrow_[k].turn = turns[k];
  for (std::size_t k = 0; k < wide_.size(); ++k) wide_[k].turn = turns[narrow_.size() + k];
  if (is_node(leaf_.size())) rebuild(root());
  std::fill(kinds_.begin(), kinds_.end(), 0);
  for (std::size_t j = 1; j < leaf_.size(); ++j) ++kinds_[class_[leaf_[j]]];
}

template <int D>
void saw_tree_t<D>::state(std::vector<std::uint8_t>& leaves,
                          std::vector<std::uint8_t>& turns) const {
  leaves.assign(leaf_.begin(), leaf_.end());
  turns.resize(narrow_.size() + wide_.size());
  for (std::size_t k = 0; k < narrow_.size(); ++k) turns[k] = narrow_[k].turn;
  for (std::size_t k = 0; k < wide_.size(); ++k) turns[narrow_.size() + k] = wide_[k].turn;
}

// The tables every tree needs besides its nodes: the classes of the steps,
// the bonds of each class and how every symmetry acts on the steps.
template <int D>
void saw_tree_t<D>::finish_setup() {
  class_ = step_classes(group_, steps3_);
  kinds_.assign(*std::max_element(class_.begin(), class_.end()) + 1u, 0);
  for (std::size_t j = 1; j < leaf_.size(); ++j) ++kinds_[class_[leaf_[j]]];
  const std::size_t n_steps = steps_.size();
  act_.assign(static_cast<std::size_t>(group_.size()) * n_steps, 0);
  for (int g = 0; g < group_.size(); ++g)
    for (std::size_t s = 0; s < n_steps; ++s) {
      const vec3D_t<int> image = group_.elements[g].apply(steps3_[s]);
      const auto t = std::find(steps3_.begin(), steps3_.end(), image) - steps3_.begin();
      act_[static_cast<std::size_t>(g) * n_steps + s] = static_cast<std::uint8_t>(t);
    }
}

template <int D>
double saw_tree_t<D>::bytes_per_site() const {
  // Leaf groups hold 2.5 bonds at least, so there are at most 0.4 N nodes;
  // the wide ones are 4 N / wide_from_ at most.
  return 1.0 + 0.4 * sizeof(narrow_t) + 4.0 * sizeof(wide_t) / static_cast<double>(wide_from_);
}

template <int D>
void saw_tree_t<D>::enable_local(int bonds) {
  if (bonds < 1 || bonds > kMaxLocalBonds)
    throw std::invalid_argument("a local move re-draws 1 to " + std::to_string(kMaxLocalBonds) +
                                " bonds");
  const int k = static_cast<int>(std::min(static_cast<std::size_t>(bonds), leaf_.size() - 1));
  local_ = std::make_shared<const local_tables_t>(steps3_, k);
}

template <int D>
typename saw_tree_t<D>::point_t saw_tree_t<D>::apply(std::uint8_t g, const point_t& p) const {
  const action_t& a = action_[g];
  point_t out;
  for (int i = 0; i < D; ++i) out[i] = a.sign[i] * p[a.perm[i]];
  return out;
}

template <int D>
typename saw_tree_t<D>::point_t saw_tree_t<D>::end_of(const part_t& p) const {
  point_t e{};
  if (!is_node(p.hi - p.lo)) {
    for (std::size_t j = p.lo; j < p.hi; ++j) e = plus<D>(e, steps_[leaf_[j]]);
  } else if (is_wide(p.hi - p.lo)) {
    e = wide_[p.node].end;
  } else {
    const narrow_t& nd = narrow_[p.node];
    for (int i = 0; i < D; ++i) e[i] = nd.end[i];
  }
  return e;
}

template <int D>
std::uint8_t saw_tree_t<D>::turn_of(const part_t& p) const {
  return is_wide(p.hi - p.lo) ? wide_[p.node].turn : narrow_[p.node].turn;
}

// The end and box of the bonds [lo, hi) of one leaf group, in its frame.
template <int D>
void saw_tree_t<D>::group_shape(std::size_t lo, std::size_t hi, point_t& end, box_t& box) const {
  point_t s = steps_[leaf_[lo]];
  for (int i = 0; i < D; ++i) {
    box[i] = s[i];
    box[D + i] = -s[i];
  }
  for (std::size_t j = lo + 1; j < hi; ++j) {
    s = plus<D>(s, steps_[leaf_[j]]);
    for (int i = 0; i < D; ++i) {
      box[i] = std::min(box[i], s[i]);
      box[D + i] = std::min(box[D + i], -s[i]);
    }
  }
  end = s;
}

// The end and box of a part in its own frame.
template <int D>
void saw_tree_t<D>::shape_of(const part_t& p, point_t& end, box_t& box) const {
  if (is_node(p.hi - p.lo)) {
    end = end_of(p);
    box = own_box(p);
  } else {
    group_shape(p.lo, p.hi, end, box);
  }
}

// The box of a part in its own frame: from its node, or from its bonds.
template <int D>
typename saw_tree_t<D>::box_t saw_tree_t<D>::own_box(const part_t& p) const {
  box_t b;
  if (!is_node(p.hi - p.lo)) {
    point_t e;
    group_shape(p.lo, p.hi, e, b);
  } else if (is_wide(p.hi - p.lo)) {
    b = wide_[p.node].box;
  } else {
    const narrow_t& nd = narrow_[p.node];
    for (int l = 0; l < 2 * D; ++l) b[l] = nd.box[l];
  }
  return b;
}

template <int D>
typename saw_tree_t<D>::box_t saw_tree_t<D>::placed(const box_t& b, std::uint8_t frame,
                                                    const point_t& start) const {
  const action_t& a = action_[frame];
  box_t out;
  for (int l = 0; l < D; ++l) {
    out[l] = b[a.lane[l]] + start[l];
    out[D + l] = b[a.lane[D + l]] - start[l];
  }
  return out;
}

template <int D>
typename saw_tree_t<D>::box_t saw_tree_t<D>::placed_box(const part_t& p) const {
  return placed(own_box(p), p.frame, p.start);
}

// split(), with both halves' placed boxes; a leaf group's bonds are read once.
template <int D>
void saw_tree_t<D>::halves(const part_t& p, part_t& left, part_t& right, box_t& box_l,
                           box_t& box_r) const {
  children(p, left, right);
  left.frame = p.frame;
  left.start = p.start;
  right.frame = group_.compose(p.frame, turn_of(p));
  box_t own;
  point_t end;
  shape_of(left, end, own);
  box_l = placed(own, left.frame, left.start);
  right.start = plus<D>(p.start, apply(p.frame, end));
  box_r = placed_box(right);
}

// The sites of a part of at most kGroup bonds, placed; their number.
template <int D>
int saw_tree_t<D>::sites_of(const part_t& p, point_t* out) const {
  point_t s{};
  int k = 0;
  for (std::size_t j = p.lo; j < p.hi; ++j) {
    s = plus<D>(s, steps_[leaf_[j]]);
    out[k++] = plus<D>(p.start, apply(p.frame, s));
  }
  return k;
}

// The two halves of a node, with their node indices only (frame 0, start 0).
template <int D>
void saw_tree_t<D>::children(const part_t& p, part_t& left, part_t& right) const {
  const std::size_t m = middle(p.lo, p.hi);
  left = {p.lo, m, 0, 0, point_t{}};
  right = {m, p.hi, 0, 0, point_t{}};
  if (is_wide(p.hi - p.lo)) {
    left.node = wide_[p.node].left;
    right.node = wide_[p.node].right;
  } else {
    const std::uint32_t k = narrow_[p.node].kids;
    left.node = k;
    right.node = k + (is_node(m - p.lo) ? 1u : 0u);
  }
}

template <int D>
void saw_tree_t<D>::split(const part_t& p, part_t& left, part_t& right) const {
  children(p, left, right);
  left.frame = p.frame;
  left.start = p.start;
  right.frame = group_.compose(p.frame, turn_of(p));
  right.start = plus<D>(p.start, apply(p.frame, end_of(left)));
}

// Asks for the children of a narrow node ahead of their use: the
// intersection test reads them after it has tested this node's sibling.
template <int D>
void saw_tree_t<D>::prefetch_kids(const part_t& p) const {
  const std::size_t n = p.hi - p.lo;
  // Wide nodes are few, small ones have no node kids, and a tree that fits
  // the caches gains nothing.
  if (is_wide(n) || n <= 2 * kGroup || narrow_.size() < kPrefetchNodes) return;
  const narrow_t* k = &narrow_[narrow_[p.node].kids];
  __builtin_prefetch(k);
  __builtin_prefetch(k + 1);
}

template <int D>
void saw_tree_t<D>::set_turn(const part_t& p, std::uint8_t turn) {
  if (is_wide(p.hi - p.lo))
    wide_[p.node].turn = turn;
  else
    narrow_[p.node].turn = turn;
}

template <int D>
void saw_tree_t<D>::store(const part_t& p, const point_t& end, const box_t& box) {
  if (is_wide(p.hi - p.lo)) {
    wide_[p.node].end = end;
    wide_[p.node].box = box;
    return;
  }
  // |coordinates| <= bonds < kWide: they fit 16 bits.
  narrow_t& nd = narrow_[p.node];
  for (int i = 0; i < D; ++i) nd.end[i] = static_cast<std::int16_t>(end[i]);
  for (int l = 0; l < 2 * D; ++l) nd.box[l] = static_cast<std::int16_t>(box[l]);
}

// Recomputes the node of p from its two parts.
template <int D>
void saw_tree_t<D>::update(const part_t& p) {
  part_t l, r;
  children(p, l, r);
  const std::uint8_t turn = turn_of(p);
  point_t left_end, right_end;
  box_t lb, rb_own;
  shape_of(l, left_end, lb);
  shape_of(r, right_end, rb_own);
  const point_t end = plus<D>(left_end, apply(turn, right_end));
  const box_t rb = placed(rb_own, turn, left_end);
  box_t box;
  for (int i = 0; i < 2 * D; ++i) box[i] = std::min(lb[i], rb[i]);
  store(p, end, box);
  if (track_sums_) update_sums(p);
}

template <int D>
typename saw_tree_t<D>::sums_t saw_tree_t<D>::sums_of(const part_t& p) const {
  if (is_node(p.hi - p.lo)) return sums_[sums_index(p)];
  sums_t out;
  point_t s{};
  for (std::size_t j = p.lo; j < p.hi; ++j) {
    s = plus<D>(s, steps_[leaf_[j]]);
    for (int i = 0; i < D; ++i) {
      out.s[i] += s[i];
      out.s2 += static_cast<double>(s[i]) * s[i];
    }
  }
  return out;
}

template <int D>
void saw_tree_t<D>::update_sums(const part_t& p) const {
  part_t l, r;
  children(p, l, r);
  const sums_t left = sums_of(l);
  const sums_t right = sums_of(r);
  const point_t shift_i = end_of(l);
  const action_t& a = action_[turn_of(p)];
  const double n_right = static_cast<double>(r.hi - r.lo);
  sums_t& out = sums_[sums_index(p)];
  double shift2 = 0, cross = 0;
  for (int i = 0; i < D; ++i) {
    const double turned = a.sign[i] * right.s[a.perm[i]];
    const double shift = shift_i[i];
    out.s[i] = left.s[i] + n_right * shift + turned;
    shift2 += shift * shift;
    cross += shift * turned;
  }
  out.s2 = left.s2 + n_right * shift2 + 2 * cross + right.s2;
}

template <int D>
std::uint32_t saw_tree_t<D>::take(std::size_t bonds, std::size_t& next_narrow,
                                  std::size_t& next_wide) {
  return static_cast<std::uint32_t>(is_wide(bonds) ? next_wide++ : next_narrow++);
}

// Gives every node its index, in van Emde Boas order of the tree of nodes:
// the top half of a subtree's levels first, then each subtree hanging below
// it, recursively; a node's children always side by side.
template <int D>
void saw_tree_t<D>::lay_out() {
  std::size_t counts[2] = {0, 0};  // narrow, wide
  std::size_t height = 0;
  {
    // Node counts by size: every level holds at most two sizes.
    std::vector<std::pair<std::size_t, std::size_t>> level{{leaf_.size(), 1}}, next;
    while (!level.empty()) {
      next.clear();
      for (const auto& [size, count] : level) {
        if (!is_node(size)) continue;
        counts[is_wide(size) ? 1 : 0] += count;
        for (const std::size_t half : {size / 2, size - size / 2}) {
          auto found = std::find_if(next.begin(), next.end(),
                                    [&](const auto& e) { return e.first == half; });
          if (found == next.end())
            next.push_back({half, count});
          else
            found->second += count;
        }
      }
      if (!next.empty() && is_node(next.back().first)) ++height;
      std::swap(level, next);
    }
  }
  if (counts[0] + counts[1] > 0xFFFFFFFFu) throw std::invalid_argument("a pivot walk too long");
  narrow_.resize(counts[0]);
  wide_.resize(counts[1]);
  if (!is_node(leaf_.size())) return;
  std::size_t next_narrow = 0, next_wide = 0;
  const part_t top{0, leaf_.size(), take(leaf_.size(), next_narrow, next_wide), 0, point_t{}};

  // Gives indices to the node children of p.
  auto emit = [&](const part_t& p) {
    const std::size_t m = middle(p.lo, p.hi);
    const bool left = is_node(m - p.lo), right = is_node(p.hi - m);
    const std::uint32_t li = left ? take(m - p.lo, next_narrow, next_wide) : 0;
    const std::uint32_t ri = right ? take(p.hi - m, next_narrow, next_wide) : 0;
    if (is_wide(p.hi - p.lo)) {
      wide_[p.node].left = li;
      wide_[p.node].right = ri;
    } else {
      narrow_[p.node].kids = left ? li : ri;
    }
  };
  // Calls f on every node `depth` levels below p (their indices are given).
  auto at_depth = [&](auto&& self, const part_t& p, std::size_t depth, auto&& f) -> void {
    if (depth == 0) return f(p);
    part_t l, r;
    children(p, l, r);
    if (is_node(l.hi - l.lo)) self(self, l, depth - 1, f);
    if (is_node(r.hi - r.lo)) self(self, r, depth - 1, f);
  };
  // Lays out the nodes 1 .. levels below p.
  auto veb = [&](auto&& self, const part_t& p, std::size_t levels) -> void {
    if (levels == 0 || !is_node(p.hi - middle(p.lo, p.hi))) return;
    if (levels == 1) return emit(p);
    const std::size_t upper = levels / 2;
    self(self, p, upper);
    at_depth(at_depth, p, upper, [&](const part_t& q) { self(self, q, levels - upper); });
  };
  veb(veb, top, height);
}

template <int D>
void saw_tree_t<D>::build(const part_t& p) {
  part_t l, r;
  children(p, l, r);
  if (is_node(l.hi - l.lo)) build(l);
  if (is_node(r.hi - r.lo)) build(r);
  set_turn(p, 0);
  update(p);
}

// Recomputes every node of p from its children, bottom up, keeping its turn:
// update() gives a node what the moves leave in it, so the nodes come out
// as they were when the turns were read.
template <int D>
void saw_tree_t<D>::rebuild(const part_t& p) {
  part_t l, r;
  children(p, l, r);
  if (is_node(l.hi - l.lo)) rebuild(l);
  if (is_node(r.hi - r.lo)) rebuild(r);
  update(p);
}

template <int D>
void saw_tree_t<D>::build_sums(const part_t& p) const {
  part_t l, r;
  children(p, l, r);
  if (is_node(l.hi - l.lo)) build_sums(l);
  if (is_node(r.hi - r.lo)) build_sums(r);
  update_sums(p);
}

template <int D>
void saw_tree_t<D>::fresh_sums() const {
  if (sums_fresh_) return;
  if (sums_.empty()) {
    ensure_chain_fits(narrow_.size() + wide_.size(), sizeof(sums_t));
    sums_.resize(narrow_.size() + wide_.size());
  }
  if (is_node(leaf_.size())) build_sums(root());
  sums_fresh_ = true;
}

template <int D>
void saw_tree_t<D>::track_sums(bool on) {
  if (on) fresh_sums();
  track_sums_ = on;
}

// Whether two placed parts share a site; their boxes are given and meet.
// `a` lies before the pivot and `b` after it. Splits the longer part, tests
// both halves' boxes at once and descends only into halves whose boxes meet
// the other's, the half nearer the pivot first: that is where walks usually
// collide. Two leaf groups compare their sites.
template <int D>
bool saw_tree_t<D>::meets(const part_t& a, const box_t& box_a, const part_t& b,
                          const box_t& box_b) const {
  const std::size_t na = a.hi - a.lo;
  const std::size_t nb = b.hi - b.lo;
  if (!is_node(na) && !is_node(nb)) {
    point_t sa[kGroup], sb[kGroup];
    const int ka = sites_of(a, sa), kb = sites_of(b, sb);
    bool same = false;
    for (int i = 0; i < ka; ++i)
      for (int j = 0; j < kb; ++j) same |= sa[i] == sb[j];
    return same;
  }
  part_t l, r;
  box_t bl, br;
  if (na >= nb) {
    halves(a, l, r, bl, br);
    prefetch_kids(l);
    const bool near = !disjoint<D>(br, box_b), far = !disjoint<D>(bl, box_b);
    return (near && meets(r, br, b, box_b)) || (far && meets(l, bl, b, box_b));
  }
  halves(b, l, r, bl, br);
  prefetch_kids(r);
  const bool near = !disjoint<D>(box_a, bl), far = !disjoint<D>(box_a, br);
  return (near && meets(a, box_a, l, bl)) || (far && meets(a, box_a, r, br));
}

template <int D>
bool saw_tree_t<D>::attempt(const pivot_move_t& move) {
  if (move.symmetry == 0) return false;
  const std::uint8_t g = move.symmetry;
  const std::size_t cut = move.site + 1;  // between the bond into the pivot and the next

  // Walk down to the node that splits at the cut (or the leaf group the cut
  // falls in, which is cut there), collecting the parts before the pivot
  // (`before`) and after it (`after`), farthest first.
  struct step_t {
    part_t part;
    bool cut_left;
  };
  std::array<step_t, kMaxDepth> path;
  std::array<part_t, kMaxDepth> before, after;
  int depth = 0, n_before = 0, n_after = 0;
  part_t p = root();
  bool in_group = false;
  for (;;) {
    if (!is_node(p.hi - p.lo)) {
      // lo < cut < hi: the group's bonds share one frame.
      part_t l{p.lo, cut, 0, p.frame, p.start}, r{cut, p.hi, 0, p.frame, p.start};
      r.start = plus<D>(p.start, apply(p.frame, end_of(l)));
      before[n_before++] = l;
      after[n_after++] = r;
      in_group = true;
      break;
    }
    part_t l, r;
    split(p, l, r);
    const std::size_t m = l.hi;
    path[depth++] = {p, cut <= m};
    if (cut == m) {
      before[n_before++] = l;
      after[n_after++] = r;
      break;
    }
    if (cut < m) {
      after[n_after++] = r;
      p = l;
    } else {
      before[n_before++] = l;
      p = r;
    }
  }

  // The parts after the pivot, turned by g about it.
  const point_t pivot = after[n_after - 1].start;
  std::array<box_t, kMaxDepth> box_before, box_after;
  for (int i = 0; i < n_before; ++i) box_before[i] = placed_box(before[i]);
  for (int j = 0; j < n_after; ++j) {
    part_t& q = after[j];
    q.frame = group_.compose(g, q.frame);
    q.start = plus<D>(pivot, apply(g, minus<D>(q.start, pivot)));
    box_after[j] = placed_box(q);
  }
  // Pairs nearest the pivot first: that is where walks usually collide.
  for (int d = 0; d <= n_before + n_after - 2; ++d) {
    for (int i = std::max(0, d - (n_after - 1)); i <= std::min(d, n_before - 1); ++i) {
      const int a = n_before - 1 - i;
      const int b = n_after - 1 - (d - i);
      if (!disjoint<D>(box_before[a], box_after[b]) &&
          meets(before[a], box_before[a], after[b], box_after[b]))
        return false;
    }
  }

  // Accepted: the bonds after the cut in its leaf group, and every node
  // whose right part lies wholly after the pivot, turn by g conjugated into
  // their own frame; then refresh the path.
  if (!track_sums_) sums_fresh_ = false;
  const auto conjugated = [&](std::uint8_t f) {
    return group_.compose(group_.inverse[f], group_.compose(g, f));
  };
  if (in_group) {
    const part_t& q = after[n_after - 1];
    const std::size_t n_steps = steps_.size();
    const std::uint8_t* turned = &act_[conjugated(p.frame) * n_steps];
    for (std::size_t j = q.lo; j < q.hi; ++j) leaf_[j] = turned[leaf_[j]];
  }
  for (int k = depth - 1; k >= 0; --k) {
    const step_t& s = path[k];
    if (s.cut_left) set_turn(s.part, group_.compose(conjugated(s.part.frame), turn_of(s.part)));
    update(s.part);
  }
  return true;
}

// Positions of the sites at the ends of leaves [a, b) and the frames of those leaves.
template <int D>
void saw_tree_t<D>::collect(const part_t& p, std::size_t a, std::size_t b, vec3D_t<int>* pos,
                            std::uint8_t* frame) const {
  if (p.hi <= a || p.lo >= b) return;
  if (!is_node(p.hi - p.lo)) {
    point_t s{};
    for (std::size_t j = p.lo; j < p.hi; ++j) {
      s = plus<D>(s, steps_[leaf_[j]]);
      if (j < a || j >= b) continue;
      pos[j - a] = widened<D>(plus<D>(p.start, apply(p.frame, s)));
      frame[j - a] = p.frame;
    }
    return;
  }
  part_t l, r;
  split(p, l, r);
  collect(l, a, b, pos, frame);
  collect(r, a, b, pos, frame);
}

// Whether a site of part p outside sites [ex_lo, ex_hi) is one of q[0..m).
template <int D>
bool saw_tree_t<D>::occupied(const part_t& p, const point_t* q, int m, std::size_t ex_lo,
                             std::size_t ex_hi) const {
  if (ex_lo <= p.lo && p.hi <= ex_hi) return false;
  const box_t b = placed_box(p);
  bool in = false;
  for (int i = 0; i < m; ++i) in |= inside<D>(q[i], b);
  if (!in) return false;
  if (!is_node(p.hi - p.lo)) {
    point_t s[kGroup];
    const int k = sites_of(p, s);
    bool hit = false;
    for (int j = 0; j < k; ++j) {
      const std::size_t site = p.lo + static_cast<std::size_t>(j);
      if (ex_lo <= site && site < ex_hi) continue;
      for (int i = 0; i < m; ++i) hit |= s[j] == q[i];
    }
    return hit;
  }
  part_t l, r;
  split(p, l, r);
  return occupied(l, q, m, ex_lo, ex_hi) || occupied(r, q, m, ex_lo, ex_hi);
}

// Recomputes every node of p whose range meets leaves [a, b).
template <int D>
void saw_tree_t<D>::refresh(const part_t& p, std::size_t a, std::size_t b) {
  if (!is_node(p.hi - p.lo) || p.hi <= a || p.lo >= b) return;
  part_t l, r;
  children(p, l, r);
  refresh(l, a, b);
  refresh(r, a, b);
  update(p);
}

template <int D>
bool saw_tree_t<D>::attempt(const local_move_t& move) {
  const int k = local_->bonds();
  const std::size_t n = leaf_.size();
  const std::size_t a = local_first_site(move, n, k);
  vec3D_t<int> pos[kMaxLocalBonds + 1];
  std::uint8_t frame[kMaxLocalBonds + 1];
  collect(root(), a, a + static_cast<std::size_t>(k) + 1, pos, frame);
  vec3D_t<int> sites[kMaxLocalBonds];
  std::uint8_t bonds[kMaxLocalBonds];
  int moved = 0;
  if (!local_->plan(move, pos, sites, moved, bonds)) return false;
  // The sites that move: after the first one kept, or from site 0 for the first end.
  const std::size_t ex_lo = move.kind == local_move_t::first_end ? 0 : a + 1;
  point_t q[kMaxLocalBonds];
  for (int i = 0; i < moved; ++i) q[i] = truncated<D>(sites[i]);
  if (occupied(root(), q, moved, ex_lo, ex_lo + static_cast<std::size_t>(moved))) return false;
  const std::size_t n_steps = steps_.size();
  for (int j = 0; j < k; ++j) {
    std::uint8_t& leaf = leaf_[a + 1 + static_cast<std::size_t>(j)];
    --kinds_[class_[leaf]];
    // collect() filled frame[0..k]: [a, a + k] lies within the chain (the
    // analyzer cannot see it).
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
    leaf = act_[static_cast<std::size_t>(group_.inverse[frame[j + 1]]) * n_steps + bonds[j]];
    ++kinds_[class_[leaf]];
  }
  if (!track_sums_) sums_fresh_ = false;
  refresh(root(), a + 1, a + static_cast<std::size_t>(k) + 1);
  return true;
}

template <int D>
double saw_tree_t<D>::r2() const {
  const point_t e = minus<D>(end_of(root()), steps_[leaf_[0]]);
  double out = 0;
  for (int i = 0; i < D; ++i) out += static_cast<double>(e[i]) * e[i];
  return out;
}

template <int D>
double saw_tree_t<D>::rg2() const {
  fresh_sums();
  const sums_t s = sums_of(root());
  const double n = static_cast<double>(leaf_.size());
  double mean2 = 0;
  for (int i = 0; i < D; ++i) mean2 += (s.s[i] / n) * (s.s[i] / n);
  return std::max(0.0, s.s2 / n - mean2);
}

template <int D>
void saw_tree_t<D>::append_points(const part_t& p, std::vector<vec3D_t<int>>& out) const {
  if (!is_node(p.hi - p.lo)) {
    point_t s[kGroup];
    const int k = sites_of(p, s);
    for (int j = 0; j < k; ++j) out.push_back(widened<D>(s[j]));
    return;
  }
  part_t l, r;
  split(p, l, r);
  append_points(l, out);
  append_points(r, out);
}

template <int D>
void saw_tree_t<D>::append_bonds(const part_t& p, std::uint8_t*& out) const {
  if (!is_node(p.hi - p.lo)) {
    const std::uint8_t* turned = &act_[static_cast<std::size_t>(p.frame) * steps_.size()];
    for (std::size_t j = p.lo; j < p.hi; ++j) *out++ = turned[leaf_[j]];
    return;
  }
  part_t l, r;
  split(p, l, r);
  append_bonds(l, out);
  append_bonds(r, out);
}

template <int D>
vec3D_t<int> saw_tree_t<D>::first_site() const {
  return widened<D>(plus<D>(origin_, steps_[leaf_[0]]));
}

template <int D>
vec3D_t<int> saw_tree_t<D>::compact_walk(std::uint8_t* bonds) const {
  append_bonds(root(), bonds);
  return first_site();
}

template <int D>
std::vector<vec3D_t<int>> saw_tree_t<D>::points() const {
  std::vector<vec3D_t<int>> out;
  out.reserve(leaf_.size());
  append_points(root(), out);
  return out;
}

template class saw_tree_t<2>;
template class saw_tree_t<3>;

}  // namespace sorvel
