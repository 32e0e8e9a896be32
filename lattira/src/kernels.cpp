#include "lattira/kernels.hpp"

#include "lattira/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace lattira {

namespace {

using u64 = std::uint64_t;

// Inserts a 0 bit at every fixed position (ascending), mapping a free index to a full index.
inline u64 expand(u64 k, const int* pos, int f) {
    for (int i = 0; i < f; ++i) {
        const int p = pos[i];
        const u64 low = k & ((u64{1} << p) - 1);
        k = ((k >> p) << (p + 1)) | low;
    }
    return k;
}

// Items per chunk of a pass over `items` items that each touch 2^`per_item_log` amplitudes: about eight
// chunks per thread, a multiple of 4096 items so blocks of the single-qubit kernels stay whole.
u64 chunk_items(u64 items, int per_item_log, int threads) {
    const u64 want = std::max<u64>(1, chunk_for(items << per_item_log, threads) >> per_item_log);
    return (want + 4095) & ~u64{4095};
}

// Threads of a pass over the 2^(n - f) indices of n qubits with f fixed, each touching 2^nt amplitudes.
int runs_threads(int n, int f, int nt) { return threads_for((u64{1} << (n - f)) << nt); }

// Calls body(base, len, slot) on contiguous runs of indices whose fixed bits are 0 except `setmask`. Every
// index touches 2^nt amplitudes (nt targets); the thread count follows the amplitudes touched. `slot` tells
// the threads of the pass apart: it is below runs_threads(n, f, nt).
template <class Body>
void for_runs_slots(int n, const int* pos, int f, int nt, u64 setmask, Body&& body) {
    const u64 K = u64{1} << (n - f);
    const u64 run = u64{1} << pos[0];
    auto range = [&](u64 k0, u64 k1, int slot) {
        u64 k = k0;
        while (k < k1) {
            const u64 end = std::min(k1, (k | (run - 1)) + 1);
            body(expand(k, pos, f) | setmask, end - k, slot);
            k = end;
        }
    };
    const int threads = runs_threads(n, f, nt);
    workpool::parallel_slots(K, chunk_items(K, nt, threads), threads, range);
}

// for_runs_slots with body(base, len).
template <class Body>
void for_runs(int n, const int* pos, int f, int nt, u64 setmask, Body&& body) {
    for_runs_slots(n, pos, f, nt, setmask, [&body](u64 base, u64 len, int) { body(base, len); });
}

// Splits [0, K) amplitude pairs into chunks and calls range(k0, k1) on each.
template <class Range>
void for_chunks(u64 K, Range&& range) {
    const int threads = threads_for(2 * K);
    parallel_ranges(K, chunk_items(K, 1, threads), threads, range);
}

// Single-qubit kernels on the split real/imaginary doubles of two runs p0 (bit clear) and p1 (bit set) of
// `len` amplitudes each; plain double arithmetic so the loops vectorise.
struct ComplexDense {
    double r0, i0, r1, i1, r2, i2, r3, i3;
    template <class L>
    void operator()(double* __restrict p0, double* __restrict p1, L len) const {
        for (u64 j = 0; j < static_cast<u64>(len); ++j) {
            const double ar = p0[2 * j], ai = p0[2 * j + 1], br = p1[2 * j], bi = p1[2 * j + 1];
            p0[2 * j] = r0 * ar - i0 * ai + r1 * br - i1 * bi;
            p0[2 * j + 1] = r0 * ai + i0 * ar + r1 * bi + i1 * br;
            p1[2 * j] = r2 * ar - i2 * ai + r3 * br - i3 * bi;
            p1[2 * j + 1] = r2 * ai + i2 * ar + r3 * bi + i3 * br;
        }
    }
};

struct Diagonal {  // p0 *= d0, p1 *= d1
    double r0, i0, r1, i1;
    template <class L>
    void operator()(double* __restrict p0, double* __restrict p1, L len) const {
        for (u64 j = 0; j < static_cast<u64>(len); ++j) {
            const double ar = p0[2 * j], ai = p0[2 * j + 1], br = p1[2 * j], bi = p1[2 * j + 1];
            p0[2 * j] = r0 * ar - i0 * ai;
            p0[2 * j + 1] = r0 * ai + i0 * ar;
            p1[2 * j] = r1 * br - i1 * bi;
            p1[2 * j + 1] = r1 * bi + i1 * br;
        }
    }
};

struct Phase {  // p1 *= d1 only (d0 == 1): half the memory traffic
    double r1, i1;
    template <class L>
    void operator()(double*, double* __restrict p1, L len) const {
        for (u64 j = 0; j < static_cast<u64>(len); ++j) {
            const double br = p1[2 * j], bi = p1[2 * j + 1];
            p1[2 * j] = r1 * br - i1 * bi;
            p1[2 * j + 1] = r1 * bi + i1 * br;
        }
    }
};

struct AntiDiagonal {  // p0 = a01 p1, p1 = a10 p0; a plain exchange when both are 1
    double r01, i01, r10, i10;
    bool plain;
    template <class L>
    void operator()(double* __restrict p0, double* __restrict p1, L len) const {
        if (plain) {
            for (u64 d = 0; d < 2 * static_cast<u64>(len); ++d) {
                const double a = p0[d];
                p0[d] = p1[d];
                p1[d] = a;
            }
            return;
        }
        for (u64 j = 0; j < static_cast<u64>(len); ++j) {
            const double ar = p0[2 * j], ai = p0[2 * j + 1], br = p1[2 * j], bi = p1[2 * j + 1];
            p0[2 * j] = r01 * br - i01 * bi;
            p0[2 * j + 1] = r01 * bi + i01 * br;
            p1[2 * j] = r10 * ar - i10 * ai;
            p1[2 * j + 1] = r10 * ai + i10 * ar;
        }
    }
};

// Whole blocks of 2S amplitudes (pair distance S, a compile-time constant so short runs unroll).
template <u64 S, class Ker>
void fixed_blocks(double* p, u64 nblocks, const Ker& ker) {
    for (u64 b = 0; b < nblocks; ++b, p += 4 * S) ker(p, p + 2 * S, std::integral_constant<u64, S>{});
}

// Two runs of `len` pairs in tiles of 8 (two 512-bit vectors per side). A fixed tile keeps the stores of
// p0 and p1 close together: long runtime-length loops slow down by half when the two runs lie a multiple
// of 4 KiB apart (every target from qubit 8 upwards).
template <class Ker>
inline void tiled(const Ker& ker, double* p0, double* p1, u64 len) {
    u64 j = 0;
    for (; j + 8 <= len; j += 8) ker(p0 + 2 * j, p1 + 2 * j, std::integral_constant<u64, 8>{});
    for (; j < len; ++j) ker(p0 + 2 * j, p1 + 2 * j, std::integral_constant<u64, 1>{});
}

// An uncontrolled single-qubit kernel at position t over the whole register.
template <class Ker>
void single_qubit(cplx* psi, int n, int t, const Ker& ker) {
    const u64 K = u64{1} << (n - 1);
    const u64 s = u64{1} << t;
    double* const base = reinterpret_cast<double*>(psi);
    for_chunks(K, [=](u64 k0, u64 k1) {
        if (t < 4 && (k0 & (s - 1)) == 0 && (k1 & (s - 1)) == 0) {
            // Chunks start on block boundaries; adjacent pairs are handled block by block.
            double* p = base + 2 * (2 * k0);
            const u64 nb = (k1 - k0) >> t;
            switch (t) {
                case 0: fixed_blocks<1>(p, nb, ker); return;
                case 1: fixed_blocks<2>(p, nb, ker); return;
                case 2: fixed_blocks<4>(p, nb, ker); return;
                default: fixed_blocks<8>(p, nb, ker); return;
            }
        }
        u64 k = k0;
        while (k < k1) {
            const u64 end = std::min(k1, (k | (s - 1)) + 1);
            const u64 i = ((k >> t) << (t + 1)) | (k & (s - 1));
            tiled(ker, base + 2 * i, base + 2 * (i + s), end - k);
            k = end;
        }
    });
}

// Runs a single-qubit kernel: the fast whole-register path when uncontrolled, else over the control runs.
template <class Ker>
void dispatch1(cplx* psi, int n, const int* fixed, int nf, u64 cmask, int t, const Ker& ker) {
    if (nf == 1) {
        single_qubit(psi, n, t, ker);
        return;
    }
    const u64 s = u64{1} << t;
    double* const base = reinterpret_cast<double*>(psi);
    for_runs(n, fixed, nf, 1, cmask, [=](u64 b, u64 len) { tiled(ker, base + 2 * b, base + 2 * (b + s), len); });
}

// Sum of body(i) over [0, N), in chunks of kChunk added in chunk order: the result does not depend on the
// number of threads.
template <class Body>
double reduce_range(u64 N, int per_item_log, Body&& body) {
    const u64 nchunks = (N + kChunk - 1) / kChunk;
    std::vector<double> part(nchunks, 0.0);
    const int threads = threads_for(N << per_item_log);
    parallel_ranges(nchunks, 1, threads, [&](u64 c0, u64 c1) {
        for (u64 c = c0; c < c1; ++c) {
            double acc = 0.0;
            const u64 end = std::min(N, (c + 1) * kChunk);
            for (u64 i = c * kChunk; i < end; ++i) acc += body(i);
            part[c] = acc;
        }
    });
    double total = 0.0;
    for (double x : part) total += x;
    return total;
}

}  // namespace

void apply_kop(cplx* psi, int n, const KOp& op) {
    if (op.cls == KernelClass::Identity) return;
    int fixed_buf[2 * kMaxStateQubits + 8];
    const int nf = static_cast<int>(op.tpos.size() + op.cpos.size());
    if (nf == 0 || nf > n) throw std::invalid_argument("operation does not fit the register");
    std::copy(op.tpos.begin(), op.tpos.end(), fixed_buf);
    std::copy(op.cpos.begin(), op.cpos.end(), fixed_buf + op.tpos.size());
    std::sort(fixed_buf, fixed_buf + nf);
    const int* fixed = fixed_buf;
    u64 cmask = 0;
    for (int c : op.cpos) cmask |= u64{1} << c;

    switch (op.cls) {
        case KernelClass::Dense1: {
            const int t = op.tpos[0];
            const cplx m0 = op.m[0], m1 = op.m[1], m2 = op.m[2], m3 = op.m[3];
            // Real matrices (RY, H) take the same path: a real-only variant vectorises into wide contiguous
            // stores that run slower on one thread, and with all threads the pass is memory-bound either way.
            dispatch1(psi, n, fixed, nf, cmask, t,
                      ComplexDense{m0.real(), m0.imag(), m1.real(), m1.imag(), m2.real(), m2.imag(), m3.real(),
                                   m3.imag()});
            break;
        }
        case KernelClass::Diag1: {
            const cplx d0 = op.m[0], d1 = op.m[3];
            if (d0 == cplx(1.0, 0.0))
                dispatch1(psi, n, fixed, nf, cmask, op.tpos[0], Phase{d1.real(), d1.imag()});
            else
                dispatch1(psi, n, fixed, nf, cmask, op.tpos[0], Diagonal{d0.real(), d0.imag(), d1.real(), d1.imag()});
            break;
        }
        case KernelClass::Perm1: {
            const cplx a01 = op.m[1], a10 = op.m[2];
            dispatch1(psi, n, fixed, nf, cmask, op.tpos[0],
                      AntiDiagonal{a01.real(), a01.imag(), a10.real(), a10.imag(),
                                   a01 == cplx(1.0, 0.0) && a10 == cplx(1.0, 0.0)});
            break;
        }
        case KernelClass::Swap: {
            const u64 sa = u64{1} << op.tpos[0], sb = u64{1} << op.tpos[1];
            for_runs(n, fixed, nf, 2, cmask, [=](u64 base, u64 len) {
                cplx* pa = psi + base + sa;
                cplx* pb = psi + base + sb;
                for (u64 j = 0; j < len; ++j) std::swap(pa[j], pb[j]);
            });
            break;
        }
        case KernelClass::DenseK:
        case KernelClass::Householder: {
            const int nt = static_cast<int>(op.tpos.size());
            const u64 D = u64{1} << nt;
            std::vector<u64> off(D, 0);
            for (u64 sub = 0; sub < D; ++sub)
                for (int j = 0; j < nt; ++j)
                    if ((sub >> j) & 1) off[sub] |= u64{1} << op.tpos[j];
            const u64* offp = off.data();
            if (op.cls == KernelClass::DenseK) {
                const cplx* M = op.dense->data();
                // Gathered and product amplitudes, a pair of rows per thread of the pass; small ones (a
                // two-qubit gate or channel on a pass of one thread) on the stack.
                constexpr u64 kRowsOnStack = 64;
                const u64 row_space = 2 * D * static_cast<u64>(runs_threads(n, nf, nt));
                cplx on_stack[kRowsOnStack];
                std::vector<cplx> on_heap(row_space > kRowsOnStack ? row_space : 0);
                cplx* const rows_at = row_space > kRowsOnStack ? on_heap.data() : on_stack;
                for_runs_slots(n, fixed, nf, nt, cmask, [=](u64 base, u64 len, int slot) {
                    cplx* x = rows_at + 2 * D * static_cast<u64>(slot);
                    cplx* y = x + D;
                    for (u64 j = 0; j < len; ++j) {
                        cplx* p = psi + base + j;
                        for (u64 r = 0; r < D; ++r) x[r] = p[offp[r]];
                        for (u64 r = 0; r < D; ++r) {
                            cplx acc = 0.0;
                            const cplx* row = M + r * D;
                            for (u64 c = 0; c < D; ++c) acc += row[c] * x[c];
                            y[r] = acc;
                        }
                        for (u64 r = 0; r < D; ++r) p[offp[r]] = y[r];
                    }
                });
            } else {
                const double* w = op.w->data();
                for_runs(n, fixed, nf, nt, cmask, [=](u64 base, u64 len) {
                    for (u64 j = 0; j < len; ++j) {
                        cplx* p = psi + base + j;
                        cplx dot = 0.0;
                        for (u64 r = 0; r < D; ++r) dot += w[r] * p[offp[r]];
                        dot *= 2.0;
                        for (u64 r = 0; r < D; ++r) p[offp[r]] -= w[r] * dot;
                    }
                });
            }
            break;
        }
        case KernelClass::Identity:
            break;
    }
}

KOp transformed(const KOp& op, int shift, bool conj) {
    KOp r = op;
    for (int& p : r.tpos) p += shift;
    for (int& p : r.cpos) p += shift;
    if (!conj) return r;
    for (auto& v : r.m) v = std::conj(v);
    if (op.dense) {
        auto d = std::make_shared<std::vector<cplx>>(*op.dense);
        for (auto& v : *d) v = std::conj(v);
        r.dense = std::move(d);
    }
    return r;
}

double prob_one(const cplx* psi, int n, int pos) {
    const u64 s = u64{1} << pos;
    return reduce_range(u64{1} << (n - 1), 0, [=](u64 k) {
        const u64 i = ((k >> pos) << (pos + 1)) | (k & (s - 1)) | s;
        return std::norm(psi[i]);
    });
}

void project(cplx* psi, int n, int pos, int bit, double scale) {
    const u64 N = u64{1} << n;
    const u64 want = bit ? (u64{1} << pos) : 0;
    const u64 mask = u64{1} << pos;
    const int threads = threads_for(N);
    parallel_ranges(N, chunk_for(N, threads), threads, [=](u64 b, u64 e) {
        for (u64 i = b; i < e; ++i) psi[i] = ((i & mask) == want) ? psi[i] * scale : cplx(0.0, 0.0);
    });
}

std::vector<double> marginal_probs(const cplx* data, int n, const std::vector<int>& positions, bool density) {
    const int k = static_cast<int>(positions.size());
    const u64 N = u64{1} << n;
    const int L = std::min(n, 12);
    std::vector<u64> lo(u64{1} << L, 0), hi(u64{1} << (n - L), 0);
    for (int j = 0; j < k; ++j) {
        const int p = positions[j];
        if (p < 0) continue;
        if (p < L) {
            for (u64 x = 0; x < lo.size(); ++x)
                if ((x >> p) & 1) lo[x] |= u64{1} << j;
        } else {
            for (u64 y = 0; y < hi.size(); ++y)
                if ((y >> (p - L)) & 1) hi[y] |= u64{1} << j;
        }
    }
    auto prob = [=](u64 i) { return density ? data[i * N + i].real() : std::norm(data[i]); };
    const u64 K = u64{1} << k;
    std::vector<double> out(K, 0.0);
    const u64 lomask = (u64{1} << L) - 1;
    const u64 units = k <= 12 ? std::min<u64>(64, std::max<u64>(1, N / kChunk)) : 1;
    const int threads = threads_for(N);
    if (units > 1) {
        // A histogram per unit of the register, added in unit order: deterministic for any thread count.
        std::vector<double> part(units * K, 0.0);
        const u64 per_unit = N / units;
        parallel_ranges(units, 1, threads, [&](u64 u0, u64 u1) {
            for (u64 u = u0; u < u1; ++u) {
                double* h = part.data() + u * K;
                const u64 end = u + 1 == units ? N : (u + 1) * per_unit;
                for (u64 i = u * per_unit; i < end; ++i) h[lo[i & lomask] | hi[i >> L]] += prob(i);
            }
        });
        for (u64 u = 0; u < units; ++u)
            for (u64 j = 0; j < K; ++j) out[j] += part[u * K + j];
    } else {
        for (u64 i = 0; i < N; ++i) out[lo[i & lomask] | hi[i >> L]] += prob(i);
    }
    for (double& v : out) v = std::min(1.0, std::max(0.0, v));
    return out;
}

namespace {
cplx i_pow(int ny) {
    switch (ny & 3) {
        case 0: return {1.0, 0.0};
        case 1: return {0.0, 1.0};
        case 2: return {-1.0, 0.0};
        default: return {0.0, -1.0};
    }
}
}  // namespace

double pauli_expect_sv(const cplx* psi, int n, std::uint64_t xmask, std::uint64_t zmask, int ny) {
    const u64 N = u64{1} << n;
    const cplx ph = i_pow(ny);
    // Real part of ph * sum, split into the real and imaginary sums.
    const double re = reduce_range(N, 1, [=](u64 i) {
        const cplx v = std::conj(psi[i ^ xmask]) * psi[i];
        return (__builtin_parityll(i & zmask) ? -1.0 : 1.0) * v.real();
    });
    const double im = (ph.imag() == 0.0) ? 0.0 : reduce_range(N, 1, [=](u64 i) {
        const cplx v = std::conj(psi[i ^ xmask]) * psi[i];
        return (__builtin_parityll(i & zmask) ? -1.0 : 1.0) * v.imag();
    });
    return ph.real() * re - ph.imag() * im;
}

double pauli_expect_dm(const cplx* rho, int k, std::uint64_t xmask, std::uint64_t zmask, int ny) {
    const u64 D = u64{1} << k;
    cplx acc = 0.0;
    for (u64 j = 0; j < D; ++j) {
        const double sign = __builtin_parityll(j & zmask) ? -1.0 : 1.0;
        acc += sign * rho[j * D + (j ^ xmask)];
    }
    return (i_pow(ny) * acc).real();
}

}  // namespace lattira
