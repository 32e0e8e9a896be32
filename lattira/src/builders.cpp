/*
 * Builds ready-made circuits from qubit lists and real numbers: a Hadamard layer, pairwise
 * measurement, amplitude loading, a Fourier transform and a linear-system solver for A x = b. The
 * solver reuses the other pieces. Its build loads b with amplitude_prep, estimates eigenvalues
 * with controlled powers of exp(i H t) and the inverse of qft, rotates an ancilla by the
 * reciprocal eigenvalue, then undoes the estimation. Qubits for it come from the engine, which is
 * held weakly and must still exist when build runs. The qubit getters throw until a build has
 * succeeded, and afterwards describe the latest one.
 */
#include "lattira/builders.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace lattira {

namespace {
// `values` divided by their Euclidean norm, scaled by the largest magnitude before squaring so that neither
// huge nor tiny entries overflow or vanish; empty for a zero vector. Entries must be finite.
std::vector<double> unit_vector(const std::vector<double>& values, const char* what) {
    // For {3e200, 4e200} top is 4e200, the sum is 0.5625 + 1 = 1.5625 and root is 1.25, giving
    // {0.6, 0.8}; squaring the raw entries would have overflowed.
    double top = 0.0;
    for (double v : values) top = std::max(top, std::abs(check_real(v, what)));
    if (top == 0.0) return {};
    double sum = 0.0;
    for (double v : values) sum += (v / top) * (v / top);
    const double root = std::sqrt(sum);
    std::vector<double> out(values.size());
    // Two divisions rather than one by top * root, since that product can overflow when top is
    // near the largest double.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] / top / root;
    return out;
}
}  // namespace

Circuit hadamard_layer(const std::vector<QubitRef>& qs) {
    check_distinct(qs, "hadamard_layer");
    Circuit c;
    for (const auto& q : qs) c.insert_gate(make_gate1(GateKind::H, q));
    return c;
}

Program measure_all(const std::vector<QubitRef>& qs, const std::vector<CBitRef>& cs) {
    // Qubit i goes to bit i, so surplus bits are left unused.
    if (cs.size() < qs.size()) throw std::invalid_argument("measure_all: fewer bits than qubits");
    Program p;
    for (std::size_t i = 0; i < qs.size(); ++i) p.insert_op(make_measure(qs[i], cs[i]));
    return p;
}

// Stores a Householder reflection I - 2 w w^T that sends the all-zero basis state to the
// normalised vector. For {3, 4} the unit vector is (0.6, 0.8) and w is (0.4, -0.8) before scaling,
// with |w|^2 = 0.8. The first column is then (1 - 0.32 / 0.8, 0.64 / 0.8) = (0.6, 0.8).
Circuit amplitude_prep(const std::vector<QubitRef>& qs, const std::vector<double>& values) {
    check_distinct(qs, "amplitude_prep");
    const std::size_t k = qs.size();
    // Checked before the shift below, which needs k smaller than the width of size_t.
    if (k > static_cast<std::size_t>(kMaxAmpPrepQubits))
        throw std::invalid_argument("amplitude_prep supports at most " + std::to_string(kMaxAmpPrepQubits) + " qubits");
    const std::size_t dim = std::size_t{1} << k;
    if (values.size() > dim)
        throw std::invalid_argument("amplitude_prep: " + std::to_string(values.size()) + " values do not fit " +
                                    std::to_string(k) + " qubits");
    const std::vector<double> unit = unit_vector(values, "amplitude_prep value");
    if (unit.empty()) throw std::invalid_argument("amplitude_prep: the vector is zero");
    Circuit c;
    // With no qubits there is a single amplitude and nothing to prepare, so any nonzero value
    // gives an empty circuit.
    if (k == 0) return c;
    auto block = std::make_shared<DenseBlock>();
    block->label = "AMP_PREP(" + std::to_string(values.size()) + ")";
    block->n_targets = static_cast<int>(k);
    block->householder = true;
    // w = e0 - v_hat; |w|^2 = 2 (1 - v_hat0).
    std::vector<double> w(dim, 0.0);
    // Entries past the end of values stay zero, so a short vector is padded up to dim.
    for (std::size_t i = 0; i < values.size(); ++i) w[i] = -unit[i];
    w[0] += 1.0;
    double wn2 = 0.0;
    for (double x : w) wn2 += x * x;
    // The vector already points along e0, so w is practically zero and cannot be normalised. The
    // flag stands in for the reflection, and w stays unset.
    if (wn2 < 1e-30) {
        block->identity = true;
    } else {
        const double inv = 1.0 / std::sqrt(wn2);
        for (double& x : w) x *= inv;
        block->w = std::move(w);
    }
    c.insert_gate(make_dense(std::move(block), qs));
    return c;
}

// Treats qs[0] as the lowest bit. For three qubits, qs[2] gets H, then phases pi/2 controlled by
// qs[1] and pi/4 controlled by qs[0]; the lower qubits follow in the same way. A repeated qubit
// makes add_controls throw, because it would be control and target at once.
Circuit qft(const std::vector<QubitRef>& qs) {
    const int n = static_cast<int>(qs.size());
    const double pi = std::acos(-1.0);
    Circuit c;
    for (int j = n - 1; j >= 0; --j) {
        c.insert_gate(make_gate1(GateKind::H, qs[j]));
        for (int k = j - 1; k >= 0; --k) {
            Param p;
            p.value = pi / std::ldexp(1.0, j - k);
            Op g = make_gate1(GateKind::U1, qs[j], {p});
            add_controls(g, {qs[k]});
            c.insert_gate(g);
        }
    }
    // The phase ladder leaves the result in reversed bit order, and these swaps restore it.
    for (int i = 0; i < n / 2; ++i) c.insert_gate(make_gate2(GateKind::SWAP, qs[i], qs[n - 1 - i]));
    return c;
}

// ---------------------------------------------------------------- HHL

HhlSolver::HhlSolver(const std::shared_ptr<Engine>& machine) : machine_(machine) {
    if (!machine || machine->kind() == EngineKind::Remote)
        throw TypeError("HhlSolver needs a CpuEngine or a NoiseEngine");
}

std::vector<QubitRef> HhlSolver::solution_qubits() const {
    if (!built_) throw std::runtime_error("HhlSolver: no circuit has been built yet");
    return solution_;
}

QubitRef HhlSolver::ancilla_qubit() const {
    if (!built_) throw std::runtime_error("HhlSolver: no circuit has been built yet");
    return ancilla_;
}

Circuit HhlSolver::build(const std::vector<double>& a, const std::vector<double>& b, std::int64_t precision) {
    using Eigen::MatrixXd;
    using Eigen::MatrixXcd;
    using Eigen::VectorXd;
    const std::size_t n = b.size();
    // n & (n - 1) clears the lowest set bit, so it is zero just for powers of two: 8 & 7 is 0, but
    // 6 & 5 is 4.
    if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("HHL: the size must be a power of two >= 2");
    if (a.size() != n * n) throw std::invalid_argument("HHL: the matrix does not match the length of b");
    if (precision < 0) throw std::invalid_argument("HHL: precision must not be negative");
    if (precision > kMaxClockQubits)
        throw std::invalid_argument("HHL: precision is limited to " + std::to_string(kMaxClockQubits) + " clock qubits");
    for (double v : a) check_real(v, "HHL matrix entry");
    const std::vector<double> b_unit = unit_vector(b, "HHL right-hand side");
    if (b_unit.empty()) throw std::invalid_argument("HHL: b is zero");
    const auto shared = machine_.lock();
    if (!shared) throw std::runtime_error("HHL: the machine no longer exists");

    // A is divided by its largest magnitude, as b is by its norm: the circuit depends only on ratios of the
    // eigenvalues, and the eigensolver squares entries, which overflows or underflows far from 1.
    double amax = 0.0;
    for (double v : a) amax = std::max(amax, std::abs(v));
    // An all-zero matrix keeps scale 1 to avoid dividing by zero; it is rejected later through
    // lmax.
    const double scale = amax > 0.0 ? amax : 1.0;
    MatrixXd A(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) A(i, j) = a[i * n + j] / scale;
    amax /= scale;
    bool hermitian = true;
    for (std::size_t i = 0; i < n && hermitian; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::abs(A(i, j) - A(j, i)) > 1e-12 * std::max(1.0, amax)) {
                hermitian = false;
                break;
            }
    // A non-Hermitian A becomes [[0, A], [A^T, 0]]; the solution is the half where the extra top index bit is 1.
    const std::size_t dim = hermitian ? n : 2 * n;
    MatrixXd Hm = MatrixXd::Zero(dim, dim);
    VectorXd rhs = VectorXd::Zero(dim);
    if (hermitian) {
        Hm = A;
    } else {
        Hm.topRightCorner(n, n) = A;
        Hm.bottomLeftCorner(n, n) = A.transpose();
    }
    // In the doubled system b fills the upper half, since [[0, A], [A^T, 0]] applied to (0, x)
    // gives (A x, 0).
    for (std::size_t i = 0; i < n; ++i) rhs(i) = b_unit[i];

    Eigen::SelfAdjointEigenSolver<MatrixXd> es(Hm);
    const VectorXd lam = es.eigenvalues();
    const MatrixXd V = es.eigenvectors();
    const double lmax = lam.cwiseAbs().maxCoeff();
    if (lmax == 0.0) throw std::invalid_argument("HHL: A^+ b is zero");
    // Eigenvalues this small relative to the largest count as zero and are left out of both x and
    // lmin. The classical x serves just to detect a vanishing solution.
    const double tol = 1e-9 * lmax;
    VectorXd x = VectorXd::Zero(dim);
    double lmin = lmax;
    for (Eigen::Index i = 0; i < lam.size(); ++i) {
        if (std::abs(lam(i)) <= tol) continue;
        lmin = std::min(lmin, std::abs(lam(i)));
        x += (V.col(i).dot(rhs) / lam(i)) * V.col(i);
    }
    if (x.norm() < 1e-12 / lmax) throw std::invalid_argument("HHL: A^+ b is zero (b is orthogonal to the range of A)");

    int nc = static_cast<int>(precision);
    if (nc == 0) {
        // The smallest eigenvalue should land on at least 32 clock units; the largest sits at 2^(nc-2).
        const double kappa = lmax / lmin;
        // A kappa of 2 gives 8 clock qubits, putting the largest eigenvalue at 64 units and the
        // smallest at 32. The cap of 10 wins for kappa above 8: at 16 the smallest sits at 16
        // units.
        nc = static_cast<int>(std::ceil(std::log2(kappa) - 1e-9)) + 7;
        nc = std::max(4, std::min(10, nc));
    }
    if (nc < 2) nc = 2;
    const double M = std::ldexp(1.0, nc);
    const double delta = lmax / std::ldexp(1.0, nc - 2);  // eigenvalue per clock unit
    // An eigenvalue of m * delta turns by 2 pi m / M per unit of t. The largest magnitude
    // therefore turns by pi/2, leaving the upper half of the clock range to negative eigenvalues.
    const double t = 2.0 * std::acos(-1.0) / (delta * M);

    const int nidx = static_cast<int>(std::lround(std::log2(static_cast<double>(dim))));
    // Qubits are taken after the input checks, so rejected input consumes none.
    const auto idx = shared->take_qubits(nidx);
    const auto clock = shared->take_qubits(nc);
    const QubitRef anc = shared->take_qubits(1)[0];

    // Phase estimation: clock bit j controls exp(i H t 2^j), computed from the eigendecomposition.
    Circuit qpe;
    for (const auto& q : clock) qpe.insert_gate(make_gate1(GateKind::H, q));
    for (int j = 0; j < nc; ++j) {
        const double scale = t * std::ldexp(1.0, j);
        MatrixXcd U = MatrixXcd::Zero(dim, dim);
        for (Eigen::Index e = 0; e < lam.size(); ++e) {
            const cplx ph = std::polar(1.0, lam(e) * scale);
            U += ph * (V.col(e) * V.col(e).transpose()).cast<cplx>();
        }
        auto block = std::make_shared<DenseBlock>();
        block->label = "EXPIA(" + std::to_string(dim) + ")^" + std::to_string(1LL << j);
        block->n_targets = nidx;
        block->matrix.resize(dim * dim);
        for (std::size_t r = 0; r < dim; ++r)
            for (std::size_t c = 0; c < dim; ++c) block->matrix[r * dim + c] = U(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
        Op op = make_dense(std::move(block), idx);
        add_controls(op, {clock[static_cast<std::size_t>(j)]});
        qpe.insert_gate(op);
    }
    qpe.insert_circuit(qft(clock).dagger());

    // Eigenvalue-conditioned rotation: clock values in two's complement; value 0 gets none (pseudo-inverse).
    const std::uint64_t Mi = std::uint64_t{1} << nc;
    // The largest whole clock unit not above lmin, but at least one. A bigger C raises the chance
    // of reading 1 on the ancilla, while going past lmin would clip the ratio for the smallest
    // eigenvalue.
    const double C = delta * std::max(1.0, std::floor(lmin / delta + 1e-9));
    Circuit rot;
    std::uint64_t flipped = 0;  // clock qubits currently wrapped in X
    auto flip_to = [&](std::uint64_t want) {
        for (int j = 0; j < nc; ++j)
            if (((flipped ^ want) >> j) & 1) rot.insert_gate(make_gate1(GateKind::X, clock[static_cast<std::size_t>(j)]));
        flipped = want;
    };
    for (std::uint64_t i = 1; i < Mi; ++i) {
        const std::uint64_t m = i ^ (i >> 1);  // Gray order: one X between neighbours
        // The controls fire on all ones, so X wraps the clock bits that are 0 in m.
        flip_to(~m & (Mi - 1));
        // With three clock qubits, m = 6 stands for 6 - 8 = -2.
        const double signed_m = m < Mi / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(Mi);
        const double ratio = std::max(-1.0, std::min(1.0, C / (delta * signed_m)));
        Param p;
        // RY(2 asin r) gives the ancilla's 1 state amplitude r. With C at 32 units, m = 64 gives r
        // = 0.5 and an angle of pi/3.
        p.value = 2.0 * std::asin(ratio);
        Op g = make_gate1(GateKind::RY, anc, {p});
        add_controls(g, clock);
        rot.insert_gate(g);
    }
    // Removes the X gates still in place, so the clock is back in its own basis before the
    // estimation is undone.
    flip_to(0);

    Circuit out;
    out.insert_circuit(amplitude_prep(idx, std::vector<double>(rhs.data(), rhs.data() + rhs.size())));
    out.insert_circuit(qpe);
    out.insert_circuit(rot);
    out.insert_circuit(qpe.dagger());
    // The low index qubits hold x, so the extra top qubit of a non-Hermitian system is left out.
    // Members are set last; a build that throws keeps the earlier result.
    solution_.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(std::lround(std::log2(static_cast<double>(n)))));
    ancilla_ = anc;
    clock_ = nc;
    built_ = true;
    return out;
}

}  // namespace lattira
