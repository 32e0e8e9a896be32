#include "lattira/batch_observe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "lattira/interrupt.hpp"
#include "lattira/memory.hpp"
#include "lattira/parallel.hpp"
#include "state_buffer.hpp"
#include "var_values.hpp"

namespace lattira {

namespace {

using u64 = std::uint64_t;
constexpr const char* kWhat = "observe_mean_batch";
// Amplitude updates per thread between two interrupt polls: a few milliseconds.
constexpr std::uint64_t kBlockWork = std::uint64_t{1} << 22;

std::string msg(const std::string& s) { return std::string(kWhat) + ": " + s; }

// ---------------------------------------------------------------- what is read from a stored operation

std::vector<QubitRef> op_targets(const Op& op) { return op.targets().to_vector(); }
std::vector<QubitRef> op_controls(const Op& op) { return op.controls().to_vector(); }
bool op_dagger(const Op& op) { return op.dagger(); }
const std::shared_ptr<Var>& op_var(const Op& op, int i) { return op.var(i); }
bool op_has_block(const Op& op) { return op.block() != nullptr; }

// ---------------------------------------------------------------- gate forms

enum class Form : std::uint8_t { One, XX, Dense };

struct Gate {
    Form form = Form::One;
    GateKind kind = GateKind::H;
    bool dagger = false;
    int t0 = 0, t1 = 0;        // target positions (One: t0; XX: t0, t1)
    std::vector<int> tpos;     // Dense targets, first = bit 0 of the sub-index
    u64 cmask = 0;             // positions that must all be 1
    int nparams = 0;
    std::array<int, 3> src{{-1, -1, -1}};  // row variable bound to each parameter, -1 for a fixed value
    std::array<int, 3> dst{{-1, -1, -1}};  // derivative column of each parameter, -1 when not wanted
    bool differentiated = false;
    std::array<double, 3> p{};               // fixed parameter values
    bool varying = false;
    std::array<cplx, 4> m{};   // One: the matrix when fixed
    cplx a, b;                 // XX: a I + b X(x)X when fixed
    std::vector<cplx> u;       // Dense: the matrix, and its adjoint
    std::vector<cplx> u_dag;
};

std::array<cplx, 4> adjoint(const std::array<cplx, 4>& m) {
    return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
}

// RXX(t) = cos(t/2) I - i sin(t/2) X(x)X, and its derivative; the adjoint negates t.
void xx_coeffs(double t, bool dagger, bool derivative, cplx& a, cplx& b) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    const double sg = dagger ? -1.0 : 1.0;
    if (derivative) {
        a = -s / 2;
        b = cplx(0.0, -sg * c / 2);
    } else {
        a = c;
        b = cplx(0.0, -sg * s);
    }
}

// Derivative of the single-qubit matrix with respect to parameter `slot`, dagger applied.
std::array<cplx, 4> dmatrix1(GateKind k, const std::array<double, 3>& p, int slot, bool dagger) {
    const cplx I(0.0, 1.0);
    const double r2 = std::sqrt(0.5);
    const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
    std::array<cplx, 4> d{};
    switch (k) {
        case GateKind::RX: d = {-s / 2, -I * (c / 2), -I * (c / 2), -s / 2}; break;
        case GateKind::RY: d = {-s / 2, -c / 2, c / 2, -s / 2}; break;
        case GateKind::RZ: d = {-I / 2.0 * std::polar(1.0, -p[0] / 2), 0.0, 0.0, I / 2.0 * std::polar(1.0, p[0] / 2)}; break;
        case GateKind::U1: d = {0.0, 0.0, 0.0, I * std::polar(1.0, p[0])}; break;
        case GateKind::U2:
            if (slot == 0) d = {0.0, 0.0, I * r2 * std::polar(1.0, p[0]), I * r2 * std::polar(1.0, p[0] + p[1])};
            else d = {0.0, -I * r2 * std::polar(1.0, p[1]), 0.0, I * r2 * std::polar(1.0, p[0] + p[1])};
            break;
        case GateKind::U3:
            if (slot == 0)
                d = {-s / 2, -(c / 2) * std::polar(1.0, p[2]), (c / 2) * std::polar(1.0, p[1]),
                     -(s / 2) * std::polar(1.0, p[1] + p[2])};
            else if (slot == 1)
                d = {0.0, 0.0, I * s * std::polar(1.0, p[1]), I * c * std::polar(1.0, p[1] + p[2])};
            else
                d = {0.0, -I * s * std::polar(1.0, p[2]), 0.0, I * c * std::polar(1.0, p[1] + p[2])};
            break;
        default: throw std::logic_error("gate without parameters");
    }
    return dagger ? adjoint(d) : d;
}

// The single-qubit matrix of one row, with one sine-cosine pair per angle (the general matrix1 spends two on RZ
// and a third on U3's combined phase).
std::array<cplx, 4> row_matrix1(GateKind k, const std::array<double, 3>& p, bool dagger) {
    std::array<cplx, 4> m{};
    switch (k) {
        case GateKind::RX: {
            const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
            m = {c, cplx(0, -s), cplx(0, -s), c};
            break;
        }
        case GateKind::RY: {
            const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
            m = {c, -s, s, c};
            break;
        }
        case GateKind::RZ: {
            const cplx e = std::polar(1.0, p[0] / 2);
            m = {std::conj(e), 0.0, 0.0, e};
            break;
        }
        case GateKind::U3: {
            const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
            const cplx e1 = std::polar(1.0, p[1]), e2 = std::polar(1.0, p[2]);
            m = {c, -s * e2, s * e1, c * (e1 * e2)};
            break;
        }
        default: return matrix1(k, p[0], p[1], p[2], dagger);
    }
    return dagger ? adjoint(m) : m;
}

// ---------------------------------------------------------------- kernels on one small state

// f(i0, i1) for every amplitude pair that differs in bit t (i0 with the bit clear) and has every bit of cmask set.
template <class F>
inline void for_pairs(u64 N, int t, u64 cmask, F&& f) {
    const u64 step = u64{1} << t;
    if (cmask == 0) {
        for (u64 base = 0; base < N; base += 2 * step)
            for (u64 i0 = base; i0 < base + step; ++i0) f(i0, i0 + step);
        return;
    }
    for (u64 base = 0; base < N; base += 2 * step)
        for (u64 i0 = base; i0 < base + step; ++i0)
            if ((i0 & cmask) == cmask) f(i0, i0 + step);
}

void apply_one(cplx* psi, u64 N, int t, u64 cmask, const std::array<cplx, 4>& m) {
    const cplx zero(0.0), one(1.0);
    if (m[1] == zero && m[2] == zero) {
        for_pairs(N, t, cmask, [&](u64 i0, u64 i1) {
            psi[i0] *= m[0];
            psi[i1] *= m[3];
        });
    } else if (m[0] == zero && m[3] == zero) {
        if (m[1] == one && m[2] == one) {
            for_pairs(N, t, cmask, [&](u64 i0, u64 i1) { std::swap(psi[i0], psi[i1]); });
        } else {
            for_pairs(N, t, cmask, [&](u64 i0, u64 i1) {
                const cplx a0 = psi[i0];
                psi[i0] = m[1] * psi[i1];
                psi[i1] = m[2] * a0;
            });
        }
    } else {
        // The matrix in locals: psi's stores cannot change them, so they stay in registers.
        const double ar = m[0].real(), ai = m[0].imag(), br = m[1].real(), bi = m[1].imag();
        const double cr = m[2].real(), ci = m[2].imag(), dr = m[3].real(), di = m[3].imag();
        double* const p = reinterpret_cast<double*>(psi);
        for_pairs(N, t, cmask, [=](u64 i0, u64 i1) {
            const double x0 = p[2 * i0], y0 = p[2 * i0 + 1], x1 = p[2 * i1], y1 = p[2 * i1 + 1];
            p[2 * i0] = ar * x0 - ai * y0 + br * x1 - bi * y1;
            p[2 * i0 + 1] = ar * y0 + ai * x0 + br * y1 + bi * x1;
            p[2 * i1] = cr * x0 - ci * y0 + dr * x1 - di * y1;
            p[2 * i1 + 1] = cr * y0 + ci * x0 + dr * y1 + di * x1;
        });
    }
}

double inner_one(const cplx* lam, const cplx* psi, u64 N, int t, u64 cmask, const std::array<cplx, 4>& d) {
    double acc = 0.0;
    for_pairs(N, t, cmask, [&](u64 i0, u64 i1) {
        const cplx a0 = psi[i0], a1 = psi[i1];
        acc += (std::conj(lam[i0]) * (d[0] * a0 + d[1] * a1)).real();
        acc += (std::conj(lam[i1]) * (d[2] * a0 + d[3] * a1)).real();
    });
    return acc;
}

// Pairs (i, i ^ flip) of X(x)X on positions t0, t1: i runs over the indices with bit t0 clear.
void apply_xx(cplx* psi, u64 N, int t0, int t1, u64 cmask, cplx a, cplx b) {
    const u64 flip = (u64{1} << t0) | (u64{1} << t1);
    for_pairs(N, t0, cmask, [&](u64 i, u64) {
        const u64 j = i ^ flip;
        const cplx x = psi[i], y = psi[j];
        psi[i] = a * x + b * y;
        psi[j] = a * y + b * x;
    });
}

double inner_xx(const cplx* lam, const cplx* psi, u64 N, int t0, int t1, u64 cmask, cplx a, cplx b) {
    const u64 flip = (u64{1} << t0) | (u64{1} << t1);
    double acc = 0.0;
    for_pairs(N, t0, cmask, [&](u64 i, u64) {
        const u64 j = i ^ flip;
        acc += (std::conj(lam[i]) * (a * psi[i] + b * psi[j])).real();
        acc += (std::conj(lam[j]) * (a * psi[j] + b * psi[i])).real();
    });
    return acc;
}

// `scratch` holds 2 * 2^targets amplitudes.
void apply_dense(cplx* psi, u64 N, const std::vector<int>& tpos, u64 cmask, const std::vector<cplx>& u, cplx* scratch) {
    const u64 D = u64{1} << tpos.size();
    u64 tmask = 0;
    for (int t : tpos) tmask |= u64{1} << t;
    cplx* in = scratch;
    cplx* out = in + D;
    for (u64 i = 0; i < N; ++i) {
        if ((i & tmask) || (i & cmask) != cmask) continue;
        for (u64 s = 0; s < D; ++s) {
            u64 idx = i;
            for (std::size_t j = 0; j < tpos.size(); ++j) idx |= ((s >> j) & 1) << tpos[j];
            in[s] = psi[idx];
        }
        for (u64 r = 0; r < D; ++r) {
            cplx acc = 0.0;
            for (u64 c = 0; c < D; ++c) acc += u[r * D + c] * in[c];
            out[r] = acc;
        }
        for (u64 s = 0; s < D; ++s) {
            u64 idx = i;
            for (std::size_t j = 0; j < tpos.size(); ++j) idx |= ((s >> j) & 1) << tpos[j];
            psi[idx] = out[s];
        }
    }
}

// ---------------------------------------------------------------- observables

struct PauliMask {
    u64 x = 0, z = 0;
    cplx phase = 1.0;  // i^ny
    double coef = 0.0;
};

cplx i_power(int ny) {
    switch (ny & 3) {
        case 0: return {1.0, 0.0};
        case 1: return {0.0, 1.0};
        case 2: return {-1.0, 0.0};
        default: return {0.0, -1.0};
    }
}

// out += P psi for one term, P = i^ny X^x Z^z acting as (P psi)[i ^ x] = i^ny (-1)^|i & z| psi[i].
void add_term(const PauliMask& t, const cplx* psi, cplx* out, u64 N) {
    const cplx w = t.coef * t.phase;
    for (u64 i = 0; i < N; ++i) {
        const double sign = __builtin_parityll(i & t.z) ? -1.0 : 1.0;
        out[i ^ t.x] += (sign * w) * psi[i];
    }
}

// One term's part of <psi|H|psi>.
double term_expectation(const PauliMask& t, const cplx* psi, u64 N) {
    cplx acc = 0.0;
    if (t.x == 0) {
        double re = 0.0;
        for (u64 i = 0; i < N; ++i) re += (__builtin_parityll(i & t.z) ? -1.0 : 1.0) * std::norm(psi[i]);
        acc = re;
    } else {
        for (u64 i = 0; i < N; ++i)
            acc += (__builtin_parityll(i & t.z) ? -1.0 : 1.0) * (std::conj(psi[i ^ t.x]) * psi[i]);
    }
    return t.coef * (t.phase * acc).real();
}

double real_inner(const cplx* a, const cplx* b, u64 N) {
    double acc = 0.0;
    for (u64 i = 0; i < N; ++i) acc += (std::conj(a[i]) * b[i]).real();
    return acc;
}

using Mat = std::array<cplx, 4>;

// a b, 2x2 row-major.
inline Mat mul(const Mat& a, const Mat& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

// Consecutive single-target gates on one qubit under the same controls act as one 2x2 matrix per row; every other
// gate is a group of its own.
struct Group {
    Form form = Form::One;
    std::size_t first = 0, count = 1;  // gates[first, first + count)
    bool varying = false;
    bool differentiated = false;
    Mat m{};                            // the fused matrix (One) or (a, b) (XX) when fixed
};

// The matrices of one variable gate for one set of values, with its derivative matrices once asked for.
struct Kept {
    std::array<double, 3> p{};
    Mat m{};
    std::array<Mat, 3> d{};
    bool ok = false, dok = false;
};
constexpr std::size_t kKept = 8;  // value sets kept per gate: rows that cycle through a few kernels reuse them
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Per-thread buffers, made before the parallel region so that no allocation can fail inside it. Rows in a batch
// often repeat values (one kernel over many patches, a few kernels in turn), so each variable gate keeps the
// matrices of its last few value sets, and the state before the last run of changed groups is kept: a row that
// changes only later groups starts from there.
struct Workspace {
    sim::StateBuffer psi, ckpt;
    std::vector<sim::StateBuffer> lam;       // with derivatives: one back-propagated state per observable
    std::vector<cplx> scratch;
    std::size_t ckpt_at = kNone;             // the group boundary whose state ckpt holds
    std::vector<std::array<Kept, kKept>> kept;  // per variable gate
    std::vector<std::uint8_t> cur, next;     // per variable gate: the entry in use, the entry to replace next
    std::vector<Mat> gate_m;                 // per gate: the matrix (One) or (a, b) (XX) in use
    std::vector<Mat> group_m;                // per group: the fused matrix
    std::vector<char> changed;               // per group: differs from the previous row
    // The row in progress, which runs in steps (a group, the observables) so that it can stop between them.
    enum class Phase : std::uint8_t { Idle, Forward, Observe, Backward } phase = Phase::Idle;
    const double* row = nullptr;
    double* out = nullptr;
    double* grad = nullptr;
    std::size_t at = 0;      // Forward: the next group; Backward: the group last undone
    std::size_t keep = kNone;  // Forward: the boundary whose state becomes the checkpoint
    std::size_t obs = 0;     // Observe: the observable in progress
    std::size_t sub = 0;     // Observe: the next of its steps; Backward: the next step on group `at`
    double acc = 0.0;        // Observe without derivatives: the terms summed so far
};

}  // namespace

struct BatchProgram::Impl {
    std::vector<Gate> gates;
    std::vector<Group> groups;
    std::vector<std::vector<PauliMask>> observables;
    std::size_t n_vars = 0;
    std::size_t n_grad = 0;     // derivative columns
    std::size_t dense_dim = 0;  // largest dense gate, 2^targets
    int n = 0;
    std::size_t first_varying = 0;  // the first group that depends on a row
    std::size_t first_diff = 0;     // the backward sweep stops at the first group with a wanted derivative
    std::vector<std::size_t> slot;  // per gate: its index among the variable gates

    std::array<double, 3> params_of(const Gate& g, const double* row) const {
        std::array<double, 3> p = g.p;
        for (std::size_t s = 0; s < static_cast<std::size_t>(g.nparams); ++s)
            if (g.src[s] >= 0) p[s] = row[g.src[s]];
        return p;
    }

    Mat gate_matrix(const Gate& g, const std::array<double, 3>& p) const {
        Mat m{};
        if (g.form == Form::XX) xx_coeffs(p[0], g.dagger, false, m[0], m[1]);
        else m = row_matrix1(g.kind, p, g.dagger);
        return m;
    }

    void group(std::vector<Gate>&& all) {
        gates = std::move(all);
        for (std::size_t i = 0; i < gates.size(); ++i) {
            const Gate& g = gates[i];
            if (!groups.empty() && g.form == Form::One) {
                Group& last = groups.back();
                const Gate& prev = gates[last.first];
                if (last.form == Form::One && prev.t0 == g.t0 && prev.cmask == g.cmask) {
                    ++last.count;
                    last.varying = last.varying || g.varying;
                    last.differentiated = last.differentiated || g.differentiated;
                    continue;
                }
            }
            Group grp;
            grp.form = g.form;
            grp.first = i;
            grp.varying = g.varying;
            grp.differentiated = g.differentiated;
            groups.push_back(grp);
        }
        first_varying = first_diff = groups.size();
        slot.assign(gates.size(), kNone);
        std::size_t n_var = 0;
        for (std::size_t i = 0; i < gates.size(); ++i)
            if (gates[i].varying) slot[i] = n_var++;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            Group& grp = groups[k];
            if (grp.varying && first_varying == groups.size()) first_varying = k;
            if (grp.differentiated && first_diff == groups.size()) first_diff = k;
            if (grp.varying || grp.form == Form::Dense) continue;
            grp.m = gates[grp.first].form == Form::XX ? Mat{gates[grp.first].a, gates[grp.first].b, 0.0, 0.0} : Mat{1.0, 0.0, 0.0, 1.0};
            if (grp.form == Form::One)
                for (std::size_t i = grp.first; i < grp.first + grp.count; ++i) grp.m = mul(gates[i].m, grp.m);
        }
    }

    // Every state buffer is written before it is read: its pages are left for the thread that uses it to touch.
    void init(Workspace& ws, u64 N, bool grad) const {
        ws.psi = sim::StateBuffer::unset(N);
        ws.ckpt = sim::StateBuffer::unset(N);
        if (grad)
            for (std::size_t t = 0; t < observables.size(); ++t) ws.lam.push_back(sim::StateBuffer::unset(N));
        ws.scratch.resize(2 * dense_dim);
        ws.gate_m.assign(gates.size(), Mat{});
        std::size_t n_var = 0;
        for (std::size_t i = 0; i < gates.size(); ++i) {
            if (gates[i].varying) ++n_var;
            else ws.gate_m[i] = gates[i].form == Form::XX ? Mat{gates[i].a, gates[i].b, 0.0, 0.0} : gates[i].m;
        }
        ws.kept.assign(n_var, {});
        ws.cur.assign(n_var, 0);
        ws.next.assign(n_var, 0);
        ws.group_m.resize(groups.size());
        for (std::size_t k = 0; k < groups.size(); ++k) ws.group_m[k] = groups[k].m;
        ws.changed.assign(groups.size(), 0);
    }

    // This row's matrices of the variable groups; returns the first group that differs from the previous row.
    std::size_t prepare(const double* row, Workspace& ws) const {
        std::size_t first = groups.size();
        for (std::size_t k = first_varying; k < groups.size(); ++k) {
            const Group& grp = groups[k];
            ws.changed[k] = 0;
            if (!grp.varying) continue;
            bool changed = false;
            for (std::size_t i = grp.first; i < grp.first + grp.count; ++i) {
                const Gate& g = gates[i];
                if (!g.varying) continue;
                const auto p = params_of(g, row);
                const std::size_t v = slot[i];
                auto& kept = ws.kept[v];
                if (kept[ws.cur[v]].ok && kept[ws.cur[v]].p == p) continue;
                std::size_t e = 0;
                while (e < kKept && !(kept[e].ok && kept[e].p == p)) ++e;
                if (e == kKept) {
                    e = ws.next[v];
                    ws.next[v] = static_cast<std::uint8_t>((e + 1) % kKept);
                    kept[e].p = p;
                    kept[e].m = gate_matrix(g, p);
                    kept[e].ok = true;
                    kept[e].dok = false;
                }
                ws.cur[v] = static_cast<std::uint8_t>(e);
                ws.gate_m[i] = kept[e].m;
                changed = true;
            }
            if (!changed) continue;
            Mat m = ws.gate_m[grp.first];
            for (std::size_t i = grp.first + 1; i < grp.first + grp.count; ++i) m = mul(ws.gate_m[i], m);
            ws.group_m[k] = m;
            ws.changed[k] = 1;
            if (first == groups.size()) first = k;
        }
        return first;
    }

    // Starts a row: its matrices, and ws.psi at the kept state when no group before it changed, else |0...0>.
    void begin_row(const double* row, double* out, double* grad, u64 N, Workspace& ws) const {
        const std::size_t first = prepare(row, ws);
        cplx* psi = ws.psi.data();
        ws.at = 0;
        if (ws.ckpt_at != kNone && ws.ckpt_at <= first) {
            std::copy(ws.ckpt.data(), ws.ckpt.data() + N, psi);
            ws.at = ws.ckpt_at;
        } else {
            ws.ckpt_at = kNone;
            std::fill(psi, psi + N, cplx(0.0));
            psi[0] = 1.0;
        }
        // Keep the state before the last run of changed variable groups: the next row may change only those.
        ws.keep = kNone;
        if (first < groups.size()) {
            std::size_t s = groups.size();
            while (!ws.changed[s - 1]) --s;
            --s;
            while (s > 0 && groups[s - 1].varying && ws.changed[s - 1]) --s;
            if (s > 0) ws.keep = s;
        }
        ws.row = row;
        ws.out = out;
        ws.grad = grad;
        ws.phase = Workspace::Phase::Forward;
    }

    // Runs steps of the row in progress, each about one pass over the state, until they have touched `budget`
    // amplitudes or the row is done (its phase is then Idle); returns the amplitudes touched.
    //   Forward: one group per step.
    //   Observe: per observable, one term per step (with derivatives: zero lam, a term each, then <psi|lam>).
    //   Backward: per group, undo it on psi, the derivatives against each lam, undo it on each lam.
    u64 advance(u64 N, u64 budget, Workspace& ws) const {
        using Phase = Workspace::Phase;
        const std::size_t T = observables.size();
        cplx* psi = ws.psi.data();
        u64 spent = 0;
        while (spent < budget) {
            switch (ws.phase) {
                case Phase::Forward: {
                    if (ws.at == groups.size()) {
                        ws.phase = Phase::Observe;
                        ws.obs = ws.sub = 0;
                        ws.acc = 0.0;
                        break;
                    }
                    const std::size_t k = ws.at++;
                    if (k == ws.keep && ws.keep != ws.ckpt_at) {
                        std::copy(psi, psi + N, ws.ckpt.data());
                        ws.ckpt_at = ws.keep;
                    }
                    apply(groups[k], ws.group_m[k], psi, N, false, ws);
                    spent += N;
                    break;
                }
                case Phase::Observe: {
                    if (ws.obs == T) {
                        if (!ws.grad) {
                            ws.phase = Phase::Idle;
                            return spent;
                        }
                        std::fill(ws.grad, ws.grad + T * n_grad, 0.0);
                        ws.at = groups.size();
                        ws.sub = 0;
                        ws.phase = Phase::Backward;
                        break;
                    }
                    const auto& h = observables[ws.obs];
                    const std::size_t term = ws.sub++;
                    if (!ws.grad) {
                        if (term < h.size()) {
                            ws.acc += term_expectation(h[term], psi, N);
                        } else {
                            ws.out[ws.obs++] = ws.acc;
                            ws.acc = 0.0;
                            ws.sub = 0;
                        }
                    } else {
                        cplx* lam = ws.lam[ws.obs].data();
                        if (term == 0) {
                            std::fill(lam, lam + N, cplx(0.0));
                        } else if (term <= h.size()) {
                            add_term(h[term - 1], psi, lam, N);
                        } else {
                            ws.out[ws.obs++] = real_inner(psi, lam, N);
                            ws.sub = 0;
                        }
                    }
                    spent += N;
                    break;
                }
                case Phase::Backward: {
                    if (ws.sub == 0) {
                        if (ws.at == first_diff) {
                            ws.phase = Phase::Idle;
                            return spent;
                        }
                        const std::size_t k = --ws.at;
                        apply(groups[k], ws.group_m[k], psi, N, true, ws);  // psi is now the state before group k
                        ws.sub = 1;
                    } else if (ws.sub <= T) {  // derivatives against lam[sub - 1]
                        const std::size_t k = ws.at;
                        if (groups[k].differentiated) group_derivatives(k, ws.sub - 1, psi, N, ws.grad, ws);
                        ++ws.sub;
                    } else {  // undo the group on lam[sub - T - 1]
                        const std::size_t k = ws.at;
                        if (k > first_diff)
                            apply(groups[k], ws.group_m[k], ws.lam[ws.sub - T - 1].data(), N, true, ws);
                        ws.sub = ws.sub == 2 * T ? 0 : ws.sub + 1;
                    }
                    spent += N;
                    break;
                }
                case Phase::Idle:
                    return spent;
            }
        }
        return spent;
    }

    void apply(const Group& grp, const Mat& m, cplx* psi, u64 N, bool adj, Workspace& ws) const {
        const Gate& g = gates[grp.first];
        switch (grp.form) {
            case Form::One: apply_one(psi, N, g.t0, g.cmask, adj ? adjoint(m) : m); break;
            case Form::XX:
                apply_xx(psi, N, g.t0, g.t1, g.cmask, adj ? std::conj(m[0]) : m[0], adj ? std::conj(m[1]) : m[1]);
                break;
            case Form::Dense: apply_dense(psi, N, g.tpos, g.cmask, adj ? g.u_dag : g.u, ws.scratch.data()); break;
        }
    }

    // The derivative matrices of gate i at this row's values (kept while the values stay).
    const std::array<Mat, 3>& derivatives(std::size_t i, Workspace& ws) const {
        Kept& e = ws.kept[slot[i]][ws.cur[slot[i]]];
        if (!e.dok) {
            const Gate& g = gates[i];
            for (int s = 0; s < g.nparams; ++s) {
                if (g.dst[static_cast<std::size_t>(s)] < 0) continue;
                Mat& d = e.d[static_cast<std::size_t>(s)];
                if (g.form == Form::XX) xx_coeffs(e.p[0], g.dagger, true, d[0], d[1]);
                else d = dmatrix1(g.kind, e.p, s, g.dagger);
            }
            e.dok = true;
        }
        return e.d;
    }

    // Derivatives of every wanted parameter of group k against observable t's back-propagated state.
    void group_derivatives(std::size_t k, std::size_t t, const cplx* psi, u64 N, double* grad, Workspace& ws) const {
        const Group& grp = groups[k];
        const Gate& head = gates[grp.first];
        const cplx* lam = ws.lam[t].data();
        for (std::size_t i = grp.first; i < grp.first + grp.count; ++i) {
            const Gate& g = gates[i];
            if (!g.differentiated) continue;
            const auto& ds = derivatives(i, ws);
            for (int s = 0; s < g.nparams; ++s) {
                const int j = g.dst[static_cast<std::size_t>(s)];
                if (j < 0) continue;
                Mat d = ds[static_cast<std::size_t>(s)];
                if (grp.form == Form::One) {
                    for (std::size_t a = i; a-- > grp.first;) d = mul(d, ws.gate_m[a]);
                    for (std::size_t b = i + 1; b < grp.first + grp.count; ++b) d = mul(ws.gate_m[b], d);
                }
                const double v = grp.form == Form::One ? inner_one(lam, psi, N, head.t0, head.cmask, d)
                                                       : inner_xx(lam, psi, N, head.t0, head.t1, head.cmask, d[0], d[1]);
                grad[t * n_grad + static_cast<std::size_t>(j)] += 2.0 * v;
            }
        }
    }
};

BatchProgram::BatchProgram(Engine& machine, const OpsView& prog, const std::vector<std::vector<PauliTerm>>& hamiltonians,
                           const std::vector<QubitRef>& qubits, const std::vector<std::shared_ptr<Var>>& vars)
    : BatchProgram(machine, prog, hamiltonians, qubits, vars, vars) {}

BatchProgram::BatchProgram(Engine& machine, const OpsView& prog, const std::vector<std::vector<PauliTerm>>& hamiltonians,
                           const std::vector<QubitRef>& qubits, const std::vector<std::shared_ptr<Var>>& vars,
                           const std::vector<std::shared_ptr<Var>>& grad_vars)
    : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    if (machine.kind() != EngineKind::Cpu) throw std::invalid_argument(msg("the machine must be a CpuEngine"));
    machine.check_booted(kWhat);
    check_distinct(qubits, kWhat);

    // Variables: distinct, each bound to one column of the values.
    std::unordered_map<const Var*, int> column;
    for (std::size_t j = 0; j < vars.size(); ++j) {
        if (!vars[j]) throw std::invalid_argument(msg("a variable is missing"));
        if (!column.emplace(vars[j].get(), static_cast<int>(j)).second)
            throw std::invalid_argument(msg("variable " + std::to_string(j) + " is listed twice"));
    }
    im.n_vars = vars.size();
    std::unordered_map<const Var*, int> grad_column;
    for (std::size_t j = 0; j < grad_vars.size(); ++j) {
        if (!grad_vars[j] || !column.count(grad_vars[j].get()))
            throw std::invalid_argument(msg("variable " + std::to_string(j) + " to differentiate is not among vars"));
        if (!grad_column.emplace(grad_vars[j].get(), static_cast<int>(j)).second)
            throw std::invalid_argument(msg("variable " + std::to_string(j) + " to differentiate is listed twice"));
    }
    im.n_grad = grad_vars.size();

    // Every qubit that the program touches or the observables read, checked against the machine once.
    std::vector<QubitRef> all = qubits;
    for (const Op& op : *prog.ops) {
        if (!op.is_gate()) throw std::invalid_argument(msg("the program must hold no Measure or Reset"));
        for (const auto& q : op_targets(op)) all.push_back(q);
        for (const auto& q : op_controls(op)) all.push_back(q);
    }
    const std::vector<QubitRef> extra =
        (prog.extra_controls && !prog.ops->empty()) ? *prog.extra_controls : std::vector<QubitRef>{};
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end(), [](const QubitRef& a, const QubitRef& b) {
        if (a.addr != b.addr) return a.addr < b.addr;
        if (a.machine != b.machine) return a.machine < b.machine;
        return a.gen < b.gen;
    });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const auto& q : all) machine.check_qubit(q);

    // Every checked qubit belongs to this machine and boot, so its address identifies it.
    auto index_of = [&](const QubitRef& q) {
        return static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), q, [](const QubitRef& a, const QubitRef& b) {
                                            return a.addr < b.addr;
                                        }) - all.begin());
    };
    // Observables over the listed qubits.
    for (const auto& h : hamiltonians) {
        for (const auto& t : h) {
            for (std::size_t i = 0; i < t.factors.size(); ++i) {
                const auto [idx, letter] = t.factors[i];
                if (letter != 'X' && letter != 'Y' && letter != 'Z')
                    throw std::invalid_argument(msg("a Pauli letter must be X, Y or Z"));
                if (idx >= qubits.size())
                    throw std::invalid_argument(msg("term index " + std::to_string(idx) +
                                                    " is beyond the qubit list of length " + std::to_string(qubits.size())));
                for (std::size_t j = 0; j < i; ++j)
                    if (t.factors[j].first == idx) throw std::invalid_argument(msg("qubit index repeated in a term"));
            }
            check_real(t.coef, "observe_mean_batch coefficient");
        }
    }
    // Simulated qubits: those the program touches and those the observables read.
    std::vector<char> used(all.size(), 0);
    for (const Op& op : *prog.ops) {
        for (const auto& q : op_targets(op)) used[index_of(q)] = 1;
        for (const auto& q : op_controls(op)) used[index_of(q)] = 1;
    }
    for (const auto& q : extra) used[index_of(q)] = 1;
    for (const auto& h : hamiltonians)
        for (const auto& t : h)
            for (const auto& f : t.factors) used[index_of(qubits[f.first])] = 1;
    std::vector<int> pos(all.size(), -1);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (used[i]) pos[i] = im.n++;
    if (im.n > kMaxStateQubits)
        throw std::runtime_error(msg("the program needs " + std::to_string(im.n) +
                                     " simulated qubits; a state vector holds at most " + std::to_string(kMaxStateQubits)));
    auto at = [&](const QubitRef& q) { return pos[index_of(q)]; };

    for (const auto& h : hamiltonians) {
        std::vector<PauliMask> masks;
        for (const auto& t : h) {
            PauliMask pm;
            int ny = 0;
            for (const auto& [idx, letter] : t.factors) {
                const u64 bit = u64{1} << at(qubits[idx]);
                if (letter != 'Z') pm.x |= bit;
                if (letter != 'X') pm.z |= bit;
                if (letter == 'Y') ++ny;
            }
            pm.phase = i_power(ny);
            pm.coef = t.coef;
            masks.push_back(pm);
        }
        im.observables.push_back(std::move(masks));
    }

    // Gates. Variables not listed keep one value, read once.
    VarValues present(*prog.ops);
    std::vector<Gate> gates;
    for (const Op& op : *prog.ops) {
        Gate g;
        g.kind = op.kind;
        g.dagger = op_dagger(op);
        const auto ts = op_targets(op);
        for (const auto& c : op_controls(op)) g.cmask |= u64{1} << at(c);
        for (const auto& c : extra) g.cmask |= u64{1} << at(c);
        const bool named = !op_has_block(op) && op.kind != GateKind::SWAP;
        g.nparams = named ? gate_param_count(op.kind) : 0;
        for (int s = 0; s < g.nparams; ++s) {
            const auto& v = op_var(op, s);
            const auto it = v ? column.find(v.get()) : column.end();
            if (it != column.end()) {
                g.src[static_cast<std::size_t>(s)] = it->second;
                g.varying = true;
                const auto d = grad_column.find(v.get());
                if (d != grad_column.end()) {
                    g.dst[static_cast<std::size_t>(s)] = d->second;
                    g.differentiated = true;
                }
            } else {
                g.p[static_cast<std::size_t>(s)] = check_real(present.param(op, s), "gate angle");
            }
        }
        if (named && op.kind == GateKind::RXX) {
            g.form = Form::XX;
            g.t0 = at(ts[0]);
            g.t1 = at(ts[1]);
            if (!g.varying) xx_coeffs(g.p[0], g.dagger, false, g.a, g.b);
        } else if (named && ts.size() == 1) {
            g.form = Form::One;
            g.t0 = at(ts[0]);
            if (!g.varying) g.m = matrix1(g.kind, g.p[0], g.p[1], g.p[2], g.dagger);
        } else {
            g.form = Form::Dense;
            for (const auto& q : ts) g.tpos.push_back(at(q));
            g.u = op_matrix(op);
            const std::size_t D = std::size_t{1} << g.tpos.size();
            im.dense_dim = std::max(im.dense_dim, D);
            g.u_dag.resize(D * D);
            for (std::size_t r = 0; r < D; ++r)
                for (std::size_t c = 0; c < D; ++c) g.u_dag[c * D + r] = std::conj(g.u[r * D + c]);
        }
        gates.push_back(std::move(g));
    }
    im.group(std::move(gates));
}

BatchProgram::~BatchProgram() = default;
BatchProgram::BatchProgram(BatchProgram&&) noexcept = default;
BatchProgram& BatchProgram::operator=(BatchProgram&&) noexcept = default;

std::size_t BatchProgram::n_vars() const { return impl_->n_vars; }
std::size_t BatchProgram::n_grad() const { return impl_->n_grad; }
std::size_t BatchProgram::n_observables() const { return impl_->observables.size(); }
int BatchProgram::n_qubits() const { return impl_->n; }

void BatchProgram::run(const double* values, std::size_t rows, double* out, double* grad) const {
    const Impl& im = *impl_;
    const std::size_t k = im.n_vars, T = im.observables.size();
    for (std::size_t i = 0; i < rows * k; ++i)
        if (!std::isfinite(values[i])) throw std::invalid_argument(msg("values must be finite real numbers"));
    if (rows == 0 || T == 0) return;  // nothing to write
    // Without variables every row is the same: evaluate one and copy it.
    const std::size_t distinct = k == 0 ? 1 : rows;

    const u64 N = u64{1} << im.n;
    // The simulator's policy: threads by the amplitudes the whole batch touches (rows x state x groups), chunks
    // of about one grain each, and no more threads than private buffers fit in 1 GiB.
    const u64 per_row = N * std::max<u64>(1, im.groups.size()) * (grad ? 3 : 1);
    const u64 chunk = std::max<u64>(1, kGrain / per_row);
    int threads = threads_for(static_cast<u64>(rows) * per_row);
    const u64 per_thread_bytes = (1 + (grad ? T : 0)) * N * sizeof(cplx);
    while (threads > 1 && static_cast<u64>(threads) * per_thread_bytes > (u64{1} << 30)) --threads;
    if (static_cast<u64>(threads) > (distinct + chunk - 1) / chunk)
        threads = static_cast<int>((distinct + chunk - 1) / chunk);

    // Each workspace holds the state, its checkpoint and, for derivatives, one back-propagated state per
    // observable. One per thread, at most as many as the memory reported available holds, and of those as many
    // as can be allocated: they are made one at a time and the first that fails ends the list (a workspace
    // takes more address space than its amplitudes, and the room also changes meanwhile). Only when not even
    // one fits is the call refused. Rows never depend on which workspace runs them, nor on how many there are.
    const u64 ws_states = 2 + (grad ? T : 0);
    const u64 ws_bytes = ws_states * N * sizeof(cplx);
    const std::string one_ws = "a workspace of " + std::to_string(ws_states) + " states of 2^" + std::to_string(im.n) +
                               " amplitudes";
    std::size_t n_ws = static_cast<std::size_t>(std::max(threads, 1));
    if (n_ws > 1 && n_ws * ws_bytes >= kMemoryCheckFrom) {
        const u64 room = available_memory();
        while (n_ws > 1 && n_ws * ws_bytes > room) --n_ws;
    }
    require_memory(ws_bytes, msg(one_ws));
    // Made before the workspaces, which may leave no memory to spare.
    std::unique_ptr<std::atomic<bool>[]> busy(new std::atomic<bool>[n_ws]);
    std::vector<Workspace> ws;
    ws.reserve(n_ws);
    while (ws.size() < n_ws) {
        try {
            ws.emplace_back();
            im.init(ws.back(), N, grad != nullptr);
        } catch (const std::bad_alloc& e) {
            if (ws.size() == 1) throw OutOfMemory(msg(one_ws + " (" + format_bytes(ws_bytes) +
                                                      ") could not be allocated: " + e.what()));
            ws.pop_back();  // frees what this one had taken
            break;
        }
    }
    threads = static_cast<int>(ws.size());
    InterruptPoll poll;
    auto begin_row = [&](u64 r, Workspace& w) {
        im.begin_row(values + r * k, out + r * T, grad ? grad + r * T * im.n_grad : nullptr, N, w);
    };
    if (per_row > kBlockWork) {
        // Rows longer than a poll interval's work run side by side, one per workspace, in steps of about that
        // work; between the steps the caller polls the interrupt check, outside the parallel region.
        std::atomic<u64> next{0};
        for (;;) {
            poll();
            std::atomic<std::size_t> busy{0};
            parallel_ranges(ws.size(), 1, threads, [&](u64 begin, u64 end) {
                for (u64 i = begin; i < end; ++i) {
                    Workspace& w = ws[i];
                    for (u64 spent = 0; spent < kBlockWork;) {
                        if (w.phase == Workspace::Phase::Idle) {
                            const u64 r = next.fetch_add(1, std::memory_order_relaxed);
                            if (r >= distinct) break;
                            begin_row(r, w);
                        }
                        spent += im.advance(N, kBlockWork - spent, w);
                    }
                    if (w.phase != Workspace::Phase::Idle) busy.fetch_add(1, std::memory_order_relaxed);
                }
            });
            if (busy.load() == 0 && next.load() >= distinct) break;
        }
    } else {
        // At most `threads` chunks run at once, so a free workspace is always there to claim.
        for (std::size_t i = 0; i < ws.size(); ++i) busy[i].store(false);
        // Rows go in blocks of some milliseconds of work (at least one row per thread); between blocks the
        // caller polls the interrupt check, so Ctrl-C stops a long batch. The check never runs inside the
        // parallel region.
        const u64 block = std::max<u64>(static_cast<u64>(threads), static_cast<u64>(threads) * (kBlockWork / per_row));
        for (u64 first = 0; first < distinct; first += block) {
            poll();
            parallel_ranges(std::min<u64>(block, distinct - first), chunk, threads, [&](u64 begin, u64 end) {
                std::size_t slot = 0;
                while (busy[slot].exchange(true, std::memory_order_acquire)) slot = (slot + 1) % ws.size();
                for (u64 r = first + begin; r < first + end; ++r) {
                    begin_row(r, ws[slot]);
                    im.advance(N, ~u64{0}, ws[slot]);
                }
                busy[slot].store(false, std::memory_order_release);
            });
        }
    }
    for (std::size_t r = distinct; r < rows; ++r) std::copy(out, out + T, out + r * T);  // no variables: no derivatives
}

}  // namespace lattira
