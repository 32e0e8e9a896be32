/*
 * Nothing here runs: each constant points to a string literal, which lives as long as the process,
 * so whoever receives the pointer may keep it. The texts follow a simulation from handles and
 * gates through circuits and Pauli operators to machines, seeding and HHL. Where the two
 * simulators treat noise, Measure or Reset differently, NoiseEngine has its own kNoise text beside
 * the CpuEngine one, so a change to a shared rule such as key order must be made in both. The
 * threading paragraph is a macro because the preprocessor can paste it between literals that the
 * compiler then joins, which a constant cannot do; the last line undefines it so that it does not
 * leak into including files.
 */
#pragma once
// Python docstrings of the simulator SDK, one constant per documented object, so that the binding files keep
// only the registration. Bit order everywhere: for a list [q0 ... q(k-1)] the basis index is sum b_j 2^j, and
// a result key is the string b(k-1) ... b0 (q0 is the rightmost character).

namespace pylattira::doc {

// ------------------------------------------------------------------ module

constexpr const char* kModule = R"doc(Quantum-circuit simulator: machines, circuits, runs and reads.

A machine (CpuEngine: state vector; NoiseEngine: density matrix with a noise model) is booted, hands out
Qubit and CBit handles, and runs programs. Gates are made by the gate functions (H, X, ..., RXX) on those
handles; LtCircuit holds gates, LtProgram also holds Measure and Reset. Runs start from |0...0> every time.

Bit order: for a list [q0 ... q(k-1)] the basis index is sum b_j 2^j (q0 least significant); result keys
are that index in binary, most significant bit first, so q0 is the rightmost character.)doc";

// ------------------------------------------------------------------ handles and variables

constexpr const char* kQubit = R"doc(Handle of one qubit of a machine, made only by take_qubits / take_qubit.

It is |0> at the start of every run. It belongs to its machine until that machine is booted again or
released; using it with another machine, or after that, raises ValueError. Handles compare and hash by
machine, boot and address, have no integer value and cannot be pickled.)doc";

// Addresses run on across calls: after a boot, take_qubits(2) gives 0 and 1, and a following
// take_qubits(3) gives 2, 3 and 4. Reads that sort by address, such as read_state, depend on this
// number, while reads that take a qubit list depend on the order of that list.
constexpr const char* kQubitAddr = "The qubit's address on its machine (int; the first qubit taken after a boot is 0).";

// The 0 for an unwritten bit matters for counts: listing such a bit in sample_counts adds a
// constant 0 character to every key instead of raising an error.
constexpr const char* kCBit = R"doc(Handle of one classical bit of a machine, made only by take_cbits.

A Measure writes it; a bit that no Measure wrote reads 0. Rules of ownership as for Qubit.)doc";

constexpr const char* kCBitAddr = "The bit's address on its machine (int).";

// An ordinary literal, so the inner quotes need backslashes; the raw literals in this header need
// none. The name comes from the address, not from a list position: the bit at address 3 is "c3"
// even when it stands first in the list given to sample_counts, whose keys go by position instead.
constexpr const char* kCBitName = "The bit's name, \"c\" followed by its address: the key of run_once's result.";

// The first line is plain prose to Python, because no "--" line follows it; it therefore stays
// visible in the help text. The main rule for users is when a value is read: once at the start of
// a run. A set_value made between two runs affects the second, and a circuit returned by feed() no
// longer follows the variable at all.
constexpr const char* kVar = R"doc(var(value)

A variable angle: pass it to RX, RY, RZ, U1, U2, U3, RXX or TrainableGate_RX/RY/RZ instead of a number.

value: a real number (int, float, numpy scalar or one-element array); str, None or complex raise
    TypeError, NaN or inf ValueError.

Gates keep a reference to the variable, also in copies made by insert, control and dagger. A run reads
each var once when it starts, so set_value between runs changes the next run of every program that
holds it, without rebuilding the program. TrainableCircuit.feed() replaces the variables by their
current values. A var is not array-like and hashes by identity.)doc";

constexpr const char* kVarInit = R"doc(Make a variable holding `value` (a real number).)doc";

// Since the array is new each time, writing into it does not change the variable; set_value is the
// way to do that. The shape (1,) also fits what the setter accepts, so a value read from one
// variable can be passed straight to another.
constexpr const char* kVarGet = R"doc(The current value, as a new numpy float64 array of shape (1,) (.item() gives the float).)doc";

constexpr const char* kVarSet = R"doc(Set the value in place; returns None.

value: a real number or a one-element array. Every gate and circuit that holds this variable uses the new
value from its next run (or feed()) on.)doc";

// ------------------------------------------------------------------ operations

constexpr const char* kQGate = R"doc(One gate operation, made by a gate function (H, RY, CNOT, ...).

A QGate is never changed: insert copies it, control() and dagger() return new gates.
Attributes: name, targets, controls, params, is_dagger; matrix() gives the unitary on the targets.)doc";

constexpr const char* kQGateControl = R"doc(control($self, qubits)
--

A new QGate with the qubits added as controls: the gate acts only where all of them are 1.

qubits: one Qubit or a sequence of distinct Qubits (added to the present controls, order kept; an empty
    sequence gives a copy).
Raises ValueError when a control is also a target of the gate, TypeError for anything but Qubits.)doc";

// Uses the same signature header as control, with the same layout to keep. As an example of the
// inverse, S = diag(1, i) becomes diag(1, -i), and a rotation by angle becomes the rotation by
// -angle. The dagger is carried as a flag, so the gate keeps its name and noise rules on that name
// still fire.
constexpr const char* kQGateDagger = R"doc(dagger($self)
--

A new QGate: the inverse (conjugate transpose) of this one; the dagger of a dagger is the gate itself.)doc";

constexpr const char* kQGateName = "The gate's name, such as \"CNOT\", \"RY\" or \"AMP_PREP\" (str).";
// For CNOT(q[0], q[1]) this is [q[1]], with q[0] listed under controls. That split also fixes the
// size of matrix(): one target gives 2x2, while SWAP and RXX have two targets and give 4x4.
constexpr const char* kQGateTargets =
    "The target qubits, in the order of the gate function's arguments (for CNOT and CZ the target only).";
constexpr const char* kQGateControls = "The control qubits, in the order they were added (list of Qubit).";
// Reading a var at access time means that two reads of the same gate can differ when set_value was
// called in between. A run instead takes one reading at its start, so the tuple shows the next
// run's angles only until the variable changes again.
constexpr const char* kQGateParams = "The angles as a tuple of floats; a var is read at this moment.";
constexpr const char* kQGateIsDagger = "True when the gate is the dagger of the named gate.";
// Controls are left out, so a gate with many controls still gives a small matrix. To build the
// full unitary, the caller must place this block where all controls are 1 and the identity
// elsewhere. The first target is the lowest index bit: for SWAP(a, b), index 1 means a = 1 and b =
// 0.
constexpr const char* kQGateMatrix = R"doc(The unitary on the targets as a new complex128 numpy array (dagger applied, controls left out).

Rows and columns are indexed over `targets` in the module's bit order (the first target is the least
significant bit). CNOT and CZ are controlled gates, so their matrix is the 2x2 X or Z.)doc";

// The two machines differ because a state vector can hold only one outcome, while a density matrix
// can hold the average over both. After H and a Measure, the density matrix is diag(1/2, 1/2), and
// later gates act on that mixture exactly.
constexpr const char* kMeasure = R"doc(Measure(qubit, cbit)

Measurement of `qubit` in the computational basis into the classical bit `cbit`, for an LtProgram.

qubit: a Qubit; cbit: a CBit of the same machine and boot (otherwise ValueError; wrong types TypeError).
A measurement may stand anywhere in a program: later gates see the collapsed state. Gates cannot be
conditioned on the bit. A CpuEngine's exact reads (probs_as_*) accept only measurements at the end of their
qubit (with mid-circuit ones use run_once or sample_counts); a NoiseEngine's exact reads average over the
outcomes. Inserting a Measure into an LtCircuit raises TypeError.)doc";

constexpr const char* kMeasureInit = "Measure `qubit` into `cbit` (a Qubit and a CBit of one machine).";
constexpr const char* kMeasureQubit = "The measured Qubit.";
constexpr const char* kMeasureCBit = "The CBit the result is written to.";

// The flip depends on a random reading, so one state vector cannot represent the average result;
// this is why a CpuEngine offers only shot-based runs here. If the qubit was entangled, the
// unrecorded measurement collapses its partners too: resetting half of a Bell pair leaves the
// other qubit at 0 or 1 with probability 1/2 each.
constexpr const char* kReset = R"doc(Reset(qubit)

Returns `qubit` to |0> (it is measured without recording and flipped when it read 1), for an LtProgram.
Programs with a Reset run with run_once or sample_counts; a CpuEngine's exact reads and observe_mean refuse
them, a NoiseEngine's compute them exactly.)doc";

constexpr const char* kResetInit = "Reset `qubit` (a Qubit) to |0>.";
constexpr const char* kResetQubit = "The Qubit that is reset.";

// ------------------------------------------------------------------ gate functions

constexpr const char* kH = "Hadamard gate on `qubit`; returns a QGate.";
constexpr const char* kX = "Pauli X (NOT) on `qubit`; returns a QGate.";
constexpr const char* kY = "Pauli Y on `qubit`; returns a QGate.";
constexpr const char* kZ = "Pauli Z on `qubit`: diag(1, -1); returns a QGate.";
// S is U1 at pi/2 and T is U1 at pi/4, so two T gates make an S and two S gates make a Z.
constexpr const char* kS = "Phase gate S = diag(1, i) on `qubit`; returns a QGate.";
constexpr const char* kT = "T gate = diag(1, exp(i pi/4)) on `qubit`; returns a QGate.";
// The half angle means that a full turn is 4 pi: RX(pi) is -i X, and RX(2 pi) is -1 times the
// identity. The sign cannot be seen on the gate alone, but it becomes a relative phase once the
// gate is controlled.
constexpr const char* kRX = R"doc(Rotation exp(-i angle X / 2) on `qubit`; returns a QGate.

angle: radians, a real number or a var (NaN/inf: ValueError).)doc";
// The matrix is real, [[c, -s], [s, c]] with c = cos(angle/2) and s = sin(angle/2), so amplitudes
// that are real stay real. RY(pi/2) takes |0> to (|0> + |1>)/sqrt(2).
constexpr const char* kRY = R"doc(Rotation exp(-i angle Y / 2) on `qubit`; returns a QGate.

angle: radians, a real number or a var (NaN/inf: ValueError).)doc";
// Differs from U1 by a phase: RZ(angle) = exp(-i angle/2) U1(angle). RZ(pi) is diag(-i, i),
// whereas U1(pi) is diag(1, -1) = Z. Without controls both give the same probabilities, but the
// two are not interchangeable once controls are added.
constexpr const char* kRZ = R"doc(Rotation exp(-i angle Z / 2) = diag(exp(-i angle/2), exp(i angle/2)) on `qubit`; returns a QGate.

angle: radians, a real number or a var (NaN/inf: ValueError).)doc";
constexpr const char* kU1 = R"doc(Phase gate diag(1, exp(i angle)) on `qubit`; returns a QGate.

angle: radians, a real number or a var.)doc";
// With phi = 0 and lam = pi, -exp(i pi) is 1 and exp(i pi) is -1, which gives [[1, 1], [1, -1]] /
// sqrt(2), the Hadamard matrix. U2(phi, lam) is also U3 at theta = pi/2, where c and s are both
// 1/sqrt(2).
constexpr const char* kU2 = R"doc(U2(phi, lam) = [[1, -exp(i lam)], [exp(i phi), exp(i (phi + lam))]] / sqrt(2) on `qubit`; returns a QGate.

phi, lam: radians, real numbers or vars. U2(q, 0, pi) is H.)doc";
// The other one-qubit forms check this convention: U3(theta, 0, 0) is RY(theta), and U3(0, 0, lam)
// is U1(lam). The top left entry is real, so no overall phase is included, and RZ equals a U3 only
// up to such a phase.
constexpr const char* kU3 = R"doc(U3(theta, phi, lam) on `qubit`; returns a QGate.

With c = cos(theta/2), s = sin(theta/2) the matrix is [[c, -exp(i lam) s], [exp(i phi) s, exp(i (phi + lam)) c]].
theta, phi, lam: radians, real numbers or vars.)doc";
constexpr const char* kCNOT =
    "X on `target` where `control` is 1; returns a QGate. The two qubits must differ (ValueError).";
// Symmetric in its effect, but not in how the gate is stored: only the second qubit appears under
// targets, and the first is a control. Code that compares gates by their lists therefore sees
// CZ(a, b) and CZ(b, a) as different.
constexpr const char* kCZ = "Z on `target` where `control` is 1 (symmetric: diag(1, 1, 1, -1)); returns a QGate.";
constexpr const char* kSWAP = "Exchanges the states of `qubit1` and `qubit2`; returns a QGate.";
// X(x)X stands for the tensor product of two X matrices. Its square is the identity, so the gate
// equals cos(angle/2) I - i sin(angle/2) X(x)X; at angle pi/2, |00> becomes (|00> - i
// |11>)/sqrt(2).
constexpr const char* kRXX = R"doc(Two-qubit rotation exp(-i angle X(x)X / 2) on `qubit1` and `qubit2`; returns a QGate.

angle: radians, a real number or a var.)doc";

constexpr const char* kTrainableFixed =
    "The same gate as the function without the TrainableGate_ prefix (it has no angle); returns a QGate.";
// One text serves several functions, so it refers to the name without the prefix instead of naming
// an axis. A plain number is accepted as well, and then nothing is left for set_value or feed() to
// change.
constexpr const char* kTrainableRotation = R"doc(The rotation of the function without the TrainableGate_ prefix on `qubit`; returns a QGate.

value: a var (the gate follows its value) or a real number.)doc";

// ------------------------------------------------------------------ circuits and programs

constexpr const char* kLtCircuit = R"doc(LtCircuit()

An ordered list of gates (no Measure or Reset), with controls of its own.

Build it with insert or <<, which append a copy and return the circuit itself: c << H(q[0]) << CNOT(q[0], q[1]).
control(qubits) and dagger() return new circuits; set_control(qubits) adds controls in place. A machine runs
a circuit like a program.)doc";

constexpr const char* kCircuitInit = "A new empty circuit.";
constexpr const char* kCircuitInsert = R"doc(Append a copy of `item` at the end, in place; returns this circuit.

item: a QGate, an LtCircuit or a TrainableCircuit (var references are kept). A Measure, a Reset or an
LtProgram raises TypeError: use an LtProgram for those.)doc";
// Python readers expect << to leave its left operand alone, so the text spells out the aliasing.
// Starting from an empty LtCircuit() keeps c unchanged because the copies go into the new object,
// and each later << in the chain appends to that same object.
constexpr const char* kCircuitLshift = R"doc(circuit << item: the same as insert(item); returns the circuit, so calls chain.

It appends to this circuit itself: after new = c << X(q), c and new are one object. For a new circuit
that starts with c, write LtCircuit() << c << X(q).)doc";
// The controls belong to the circuit and not to its single gates, which is why gates inserted
// afterwards are controlled too. The in-place form affects every name bound to the circuit;
// control() is the form that returns a separate one.
constexpr const char* kCircuitSetControl = R"doc(Add `qubits` (one Qubit or a sequence) to this circuit's own controls, in place; returns the circuit.

They apply to every gate of the circuit, also those inserted later, when it runs or is copied elsewhere.
A control that is also a target of a gate raises ValueError.)doc";
constexpr const char* kCircuitControl = R"doc(A new circuit: a copy of this one controlled by `qubits` (one Qubit or a sequence).

This circuit is unchanged. A control that is also a target of a gate raises ValueError.)doc";
// The order has to be reversed because the inverse of "first S, then H" must undo H first: the
// result is H, then S dagger. Conjugating the gates without reversing them would be correct only
// for gates that commute.
constexpr const char* kCircuitDagger =
    "A new circuit: the inverse, with the gates in reverse order, each conjugate-transposed.";
// The circuit's own controls are merged into the copies, so a listed gate can have more controls
// than the gate that was inserted. A circuit holding X(q[1]) with set_control(q[0]) lists an X
// with target q[1] and control q[0].
constexpr const char* kCircuitOps = "A new list of QGate copies in order, with the circuit's own controls applied.";
constexpr const char* kCircuitQubits = "The qubits the circuit touches, sorted by address (list of Qubit).";

constexpr const char* kTrainableCircuit = R"doc(TrainableCircuit()

An LtCircuit meant for gates with var angles; feed() gives a plain circuit with the current values.)doc";
constexpr const char* kTrainableFeed =
    "A new LtCircuit with every var replaced by its current value; this circuit is unchanged.";

constexpr const char* kLtProgram = R"doc(LtProgram()

What a machine runs: an ordered list of gates, Measure and Reset operations.

insert(item) and << append a copy of a QGate, an LtCircuit, a TrainableCircuit, a Measure, a Reset or
another LtProgram to this program and return the program itself (LtProgram() << prog << ... makes a new one):

    prog = LtProgram() << H(q[0]) << CNOT(q[0], q[1]) << Measure(q[0], c[0])

Run it with a machine's probs_as_list, probs_as_dict, observe_mean (gates only), sample_counts or run_once.)doc";

constexpr const char* kProgramInit = "A new empty program.";
constexpr const char* kProgramInsert = R"doc(Append a copy of `item` at the end, in place; returns this program.

item: a QGate, an LtCircuit, a TrainableCircuit, a Measure, a Reset or an LtProgram; anything else raises
TypeError.)doc";
// The example uses measuring because that is where aliasing shows most: once measured = prog <<
// measure_all(q, c) has run, prog holds the Measure operations too, and a CpuEngine's observe_mean
// refuses it.
constexpr const char* kProgramLshift = R"doc(prog << item: the same as insert(item); returns the program, so calls chain.

It appends to this program itself: after measured = prog << measure_all(q, c), prog and measured are one
object, and prog is measured too. For a new program that starts with prog, write
LtProgram() << prog << measure_all(q, c); prog stays as it was.)doc";
constexpr const char* kProgramOps = "A new list of the operations in order (QGate, Measure and Reset copies).";
constexpr const char* kProgramQubits = "The qubits the program touches, sorted by address (list of Qubit).";
constexpr const char* kProgramCBits =
    "The classical bits the program's measurements write, sorted by address (list of CBit).";

constexpr const char* kNewBlankCircuit = "A new empty LtCircuit (the same as LtCircuit()).";
constexpr const char* kHadamardLayer =
    "A new LtCircuit with H on every qubit of `qubits` (one Qubit or a sequence), in order.";
// The lengths are checked in one direction only: two qubits with three bits use the first two
// bits, while three qubits with two bits raise ValueError. Pairing by position keeps the key
// order, so counts over the same bit list show qubits[0] as the rightmost character.
constexpr const char* kMeasureAll = R"doc(A new LtProgram that measures qubits[i] into cbits[i] for every i, in order.

qubits: a sequence of distinct Qubits; cbits: a sequence of CBits of the same machine, at least as long
(extra bits are ignored; fewer raise ValueError). Insert the result into your program: prog << measure_all(q, c).)doc";
// For one qubit and values [3, 4], the norm is 5 and the target is [0.6, 0.8]. The reflection
// [[0.6, 0.8], [0.8, -0.6]] has that vector as its first column, so it maps |0> to it, and its
// square is the identity. With two qubits, [1, 2, 3] is first padded to [1, 2, 3, 0], and basis
// index 3 gets amplitude 0.
constexpr const char* kAmplitudePrep = R"doc(A new LtCircuit that turns |0...0> of `qubits` into the normalised vector `values`.

qubits: k distinct Qubits; values: at most 2^k real numbers (zero-padded, then normalised), value i
becoming the amplitude of basis index i over `qubits` (bit order as probs_as_list). The operation is a
real reflection, its own inverse. More than 2^k values, an all-zero vector or NaN/inf raise ValueError;
complex values TypeError.)doc";

// ------------------------------------------------------------------ Pauli operators

constexpr const char* kPauliExpr = R"doc(A real linear combination of Pauli strings, for observe_mean.

A string is a product of factors, each X, Y or Z followed by a qubit index, separated by blanks: "Z0 Z1",
"X0 Y2". Index k names the k-th qubit of the list given to observe_mean. The empty string is the identity.

Forms of the constructor:
    PauliExpr()                    the zero operator
    PauliExpr(c)                   c times the identity (c a real number)
    PauliExpr("Z0 Z1")             the string with coefficient 1
    PauliExpr("Z0 Z1", c)          the string with coefficient c
    PauliExpr({"Z0": 1.0, "X1": -0.5})   the sum of the dict's items

Operators combine with +, -, +=, -=, unary -, and multiply or divide by a real number; equal strings add
up. The product of two operators is not provided (TypeError). A bad factor, a lower-case letter or a
repeated qubit raises ValueError; a term that is not a str raises TypeError.)doc";

constexpr const char* kPauliInit = R"doc(PauliExpr(), PauliExpr(c), PauliExpr(s), PauliExpr(s, c) or PauliExpr(d).

c: a real coefficient (alone: c times the identity); s: a Pauli string such as "Z0 Z1"; d: a dict from
Pauli string to coefficient. Positional arguments only.)doc";
// Factors on different qubits commute, so sorting them does not change the operator: "Z1 X0" and
// "X0 Z1" share the key "X0 Z1", and their coefficients are summed.
constexpr const char* kPauliTerms =
    "A new dict from each string, in canonical form (factors by ascending index), to its coefficient.";
// Keeping zero terms preserves the list's length and order when coefficients cancel: a lone Z0
// term whose coefficient has become 0 is listed as ({0: 'Z'}, 0.0) by default and is dropped with
// keep_zero=False. Either list gives the same expectation value, since such a term adds 0.
constexpr const char* kPauliTermList = R"doc(The terms as a new list of (mapping, coefficient) pairs, in the order the strings first appeared.

mapping is a dict from qubit index to letter ({0: 'Z', 1: 'Z'}; {} for the identity), coefficient a float.
keep_zero: True (default) keeps terms whose coefficient is 0, False leaves them out. observe_mean takes
this list as well as the operator itself.)doc";

// ------------------------------------------------------------------ machines

// Threads, Ctrl-C and signal handlers: the closing paragraph of each machine's class help.
#define PYLATTIRA_DOC_THREADS \
    "Threads: calls on one machine from several threads take turns, in the order they asked; the main thread\n" \
    "stays interruptible by Ctrl-C while it waits. Ctrl-C (or another exception) in the middle of a long run\n" \
    "stops it and leaves the machine as it was before that call. A signal handler cannot use the machine whose\n" \
    "call it interrupted: that raises RuntimeError at once (the interrupted call then ends with it unless the\n" \
    "handler catches it); any other machine it may use. A signal handler that runs while its thread waits for\n" \
    "a machine holds nobody back: the threads behind take their turns meanwhile, and the waiting call is first\n" \
    "again when the handler returns. Such a handler may call the machine it waits for: that call shares the\n" \
    "waiting call's place and runs at its turn."

// Adjacent literals are joined into one string with nothing in between, so every line needs its
// own \n, and the \n\n before the macro starts a new paragraph. The blank between the closing
// quote and the macro name is required: without it C++ reads the name as a literal suffix and the
// macro is not expanded.
constexpr const char* kEngine = "Base class of the machines (CpuEngine, NoiseEngine, Nimbrex): allocation and release.\n\n"
                                "A machine is new after construction, booted after boot_engine() and released after\n"
                                "release_engine(); allocation, runs and reads need the booted state (RuntimeError\n"
                                "otherwise).\n\n" PYLATTIRA_DOC_THREADS;

constexpr const char* kRelease =
    "Free the machine's memory and handles (every handle stops being valid); returns None. Waits for a call that "
    "another thread is running on the machine; raises RuntimeError only from a signal handler that interrupted a "
    "call on this machine.";
// The limit counts what is held at one time. With 200 qubits taken, a limit of 200 is accepted and
// 199 raises ValueError.
constexpr const char* kSetLimits = R"doc(Set how many qubits and classical bits the machine may hand out at one time; returns None.

Defaults: 256 qubits and 1024 bits; the limits survive boots. A limit below what is already taken raises
ValueError.)doc";
constexpr const char* kTakeQubits = R"doc(A new list of `n` Qubit handles with the next free addresses (n an int >= 0).

All of them are |0> at the start of every run. Raises RuntimeError when the machine is not booted or the
qubit limit would be passed.)doc";
// Equivalent to the single element of take_qubits(1), without the list around it. It uses up an
// address in the same sequence, so the two calls can be mixed.
constexpr const char* kTakeQubit = "One Qubit handle (not a list) with the next free address.";
// Bits are filled from the lowest gap, unlike an ever-growing counter, because drop_cbits can free
// addresses in the middle. After taking c0, c1 and c2 and dropping c1, a request for two bits
// gives c1 and c3.
constexpr const char* kTakeCBits = R"doc(A new list of `n` CBit handles with the lowest free addresses, ascending (n an int >= 0).

Give them to Measure and measure_all: a machine's shot counts read the bits its Measures write. Raises
RuntimeError when not booted or over the limit.)doc";
constexpr const char* kDropCBits =
    "Give the addresses of `cbits` (one CBit or a sequence of this machine) back to the machine; returns None.";

// The raw literal ends with an empty line so that the pasted threading text forms its own
// paragraph, and the blank after the closing quote keeps the macro name from being read as a
// literal suffix. The limit of 28 counts touched qubits, not taken ones: a program on 3 of 100
// qubits needs only 2^3 amplitudes.
constexpr const char* kCpuEngine = R"doc(CpuEngine()

The state-vector simulator. Make one, call boot_engine(), then take qubits and bits:

    m = CpuEngine(); m.boot_engine()
    q = m.take_qubits(2); c = m.take_cbits(2)

Every run starts from |0...0> and simulates only the qubits the program touches (up to 28). Reads:
probs_as_list / probs_as_dict (exact probabilities), observe_mean (exact expectation of a PauliExpr),
observe_mean_batch (many rows of var values at once), sample_counts (shots), run_once (one shot) followed
by read_state or read_probs_dict.

)doc" PYLATTIRA_DOC_THREADS;

constexpr const char* kCpuInit = "A new, not yet booted CpuEngine (takes no arguments).";
constexpr const char* kBoot = R"doc(Boot the machine; returns None.

Needed before take_qubits, runs and reads. Booting again frees every earlier allocation (old handles stop
being valid) and the last run state.)doc";
// Index bits follow the rank among touched qubits, not the address itself. If the program touched
// addresses 2 and 5, the list has 4 entries, and index 1 means that the qubit at address 2 is 1
// and the one at address 5 is 0.
constexpr const char* kReadState = R"doc(The amplitudes left by the last run_once, as a new list of 2^k complex numbers.

k is the number of qubits that program touched; the lowest of them (by address) is the least significant
bit of the index. Other runs and reads do not change this state. Raises RuntimeError when there was no
run_once since the last boot: call m.run_once(prog) first.)doc";

// Two Measures into the same bit leave only the later value in the dict, although both collapsed
// the state. The kept state is the one after those random outcomes, so it describes this shot and
// not the average over shots.
constexpr const char* kRunOnce = R"doc(Run `prog` once (one shot) and keep its final state for read_state and read_probs_dict.

prog: an LtProgram or LtCircuit. Measurements collapse the state with a random outcome (repeatable after
set_seed), resets return their qubit to |0>.
Returns a new dict from the name of every bit the program's measurements write ("c0", "c1", ...) to the
last value written, 0 or 1; {} for a program without Measure.)doc";

// A truncated list is a prefix, not a ranking: limit=3 over two qubits keeps indices 0, 1 and 2
// and leaves out 3, so the entries may sum to less than 1. The caller's qubit order decides the
// meaning: an outcome at index 1 for [a, b] is found at index 2 for [b, a].
constexpr const char* kProbsAsList = R"doc(The exact probabilities of the basis states of `qubits` after `prog`, as a new list.

prog: an LtProgram or LtCircuit; qubits: one Qubit or a sequence of this machine's Qubits. Entry i is
the probability of basis index i over `qubits` (the first qubit is the least significant bit), 2^k
entries; limit=n >= 0 keeps the first n (default -1: all). Measurements at the end of their qubit are
ignored; a Reset or a mid-circuit Measure raises ValueError (use run_once, sample_counts or a NoiseEngine,
which computes such programs exactly).)doc";

constexpr const char* kProbsAsDict = R"doc(As probs_as_list, but a new dict from key to probability, every outcome listed in index order.

A key is the index over `qubits` written in binary, most significant first, so the first qubit of the list
is the rightmost character: X on qubits[0] of three gives {"001": 1.0, ...}.)doc";

// With cbits [c0, c1], c0 = 1 and c1 = 0 the key is "01"; the list [c1, c0] gives "10" for the
// same shot. Outcomes that did not occur are absent, so callers should look up a key with a
// default of 0.
constexpr const char* kSampleCounts = R"doc(Run `prog` for `shots` shots and count the values of `cbits`.

prog: an LtProgram (usually with Measure operations); cbits: a sequence of this machine's CBits; shots:
an int >= 1 (else ValueError).
Returns a new dict from key to count, holding only the outcomes that occurred, in ascending index order;
the counts sum to `shots`. A key has one character per bit of `cbits`, cbits[0] the rightmost. A bit that
no Measure of the program writes reads 0; bits written but not listed are ignored; an empty `cbits` gives
{"": shots}. Repeatable after set_seed.)doc";

// Indices in the strings are positions in `qubits`, not addresses: with qubits=[q[3], q[5]], "Z1"
// acts on q[5]. For the state |1> on qubits[0], the operator 2 + 0.5 Z0 gives 2 x 1 + 0.5 x (-1) =
// 1.5.
constexpr const char* kObserveMean = R"doc(The exact expectation value of `hamiltonian` in the final state of `prog`, as a float.

prog: an LtProgram or LtCircuit of gates only (a Measure or Reset raises ValueError on a CpuEngine).
hamiltonian: a PauliExpr, or the list PauliExpr.toTermList() returns. Index k of a Pauli string names
qubits[k]. qubits: a sequence of this machine's Qubits. An index beyond the list or a bad term raises
ValueError. Returns sum over the terms of coefficient x <string>, the real part.)doc";

constexpr const char* kReadProbsDict = R"doc(The probabilities of `qubits` in the state left by the last run_once, as a new dict in index order.

Keys as in probs_as_dict. Raises RuntimeError when there was no run_once since the last boot.)doc";

// The limit is far below the 28 of the state vector because a density matrix on k qubits has 4^k
// entries: 12 qubits already mean 4096 x 4096 = 16,777,216. Like the CpuEngine text, it ends with
// an empty line and a blank before the macro name.
constexpr const char* kNoiseEngine = R"doc(NoiseEngine()

The density-matrix simulator with a noise model, for programs on up to 12 simulated qubits (more raise
RuntimeError). Make one, call boot_engine(), take qubits and bits, then add noise rules:

    m = NoiseEngine(); m.boot_engine()
    q = m.take_qubits(2); c = m.take_cbits(2)
    m.set_noise_model(NoiseKind.DEPOLARIZING, ["H", "CNOT"], 0.01)

Every run starts from |0...0>; after each gate a rule names, the rule's channel (see NoiseKind) acts
exactly on the density matrix. Reads: probs_as_list / probs_as_dict (exact probabilities) and
observe_mean (exact expectation of a PauliExpr), also of programs with a mid-circuit Measure or a Reset;
sample_counts (shots); run_once (one shot) followed by read_density_matrix or read_probs_dict. There is
no state-vector read: the state is a density matrix.

)doc" PYLATTIRA_DOC_THREADS;

constexpr const char* kNoiseInit = "A new, not yet booted NoiseEngine (takes no arguments).";
// Noise rules must be added again after each boot, since booting clears them; the limits from the
// limit setter survive it.
constexpr const char* kNoiseBoot = R"doc(Boot the machine; returns None.

Needed before take_qubits, set_noise_model, runs and reads. Booting again frees every earlier allocation
(old handles stop being valid), the last run state and every noise rule.)doc";

constexpr const char* kNoiseRunOnce = R"doc(Run `prog` once (one shot) and keep its final state for read_density_matrix and read_probs_dict.

prog: an LtProgram or LtCircuit. Noise acts as its exact channel, so the kept state is in general mixed;
only measurements draw at random (repeatable after set_seed): a Measure collapses its qubit to the drawn
value, a Reset returns its qubit to |0>.
Returns a new dict from the name of every bit the program's measurements write ("c0", "c1", ...) to the
last value written, 0 or 1; {} for a program without Measure.)doc";

constexpr const char* kNoiseProbsAsList = R"doc(The exact probabilities of the basis states of `qubits` after `prog`, noise included, as a new list.

prog: an LtProgram or LtCircuit; qubits: one Qubit or a sequence of this machine's Qubits. Entry i is
the probability of basis index i over `qubits` (the first qubit is the least significant bit), 2^k
entries; limit=n >= 0 keeps the first n (default -1: all). Measure and Reset may stand anywhere: later
gates see the mixture of a Measure's outcomes, and a Reset returns its qubit to |0>, so the result is
what infinitely many shots give. A program on more than 12 qubits raises RuntimeError.)doc";

constexpr const char* kNoiseProbsAsDict = R"doc(probs_as_list's exact probabilities (noise, Measure and Reset included) as a new dict in index order.

A key is the index over `qubits` written in binary, most significant first, so the first qubit of the list
is the rightmost character: X on qubits[0] of three gives {"001": 1.0, ...} without noise. Every outcome is
listed, also those of probability 0.)doc";

// The position of the measurements decides the cost. When they all stand at the end, one
// simulation gives the distribution for all shots; a Measure earlier in the program needs one
// density-matrix run per shot, so the time grows with `shots`.
constexpr const char* kNoiseSampleCounts = R"doc(Run `prog` for `shots` shots, noise included, and count the values of `cbits`.

prog: an LtProgram (usually with Measure operations); cbits: a sequence of this machine's CBits; shots:
an int >= 1 (else ValueError). Measurements all at the end: the shots are drawn from the exact
distribution; otherwise every shot runs the density matrix and collapses it at each Measure.
Returns a new dict from key to count, holding only the outcomes that occurred, in ascending index order;
the counts sum to `shots`. A key has one character per bit of `cbits`, cbits[0] the rightmost. A bit that
no Measure of the program writes reads 0; bits written but not listed are ignored; an empty `cbits` gives
{"": shots}. Repeatable after set_seed.)doc";

// In the example, H gives <X> = 1, and the Measure then removes the off-diagonal entries that <X>
// is computed from, leaving diag(1/2, 1/2) and the value 0. A single run_once would leave |0> or
// |1> instead, where <X> is also 0 but <Z> is +1 or -1.
constexpr const char* kNoiseObserveMean = R"doc(The exact expectation value of `hamiltonian` after `prog`, noise included, as a float.

prog: an LtProgram or LtCircuit; Measure and Reset may stand anywhere, and the value is that of the state
after them, averaged over the outcomes: <X> after H and a Measure of that qubit is 0.
hamiltonian: a PauliExpr, or the list PauliExpr.toTermList() returns. Index k of a Pauli string names
qubits[k]. qubits: a sequence of this machine's Qubits. An index beyond the list or a bad term raises
ValueError, a program on more than 12 qubits RuntimeError. Returns sum over the terms of coefficient x
<string>, the real part.)doc";

constexpr const char* kNoiseReadProbsDict = R"doc(The probabilities of `qubits` in the density matrix left by the last run_once, as a new dict in index order.

Keys as in probs_as_dict; a qubit that run did not touch reads 0. Raises RuntimeError when there was no
run_once since the last boot.)doc";

// At the limit of 12 qubits, the array is 4096 x 4096 entries of 16 bytes, or 256 MiB, and each
// call makes a new one. The diagonal holds the probabilities, in the same index order as the rows.
constexpr const char* kReadDensityMatrix = R"doc(The density matrix left by the last run_once, as a new (2^k, 2^k) complex128 numpy array.

k is the number of qubits that program touched; the lowest of them (by address) is the least significant
bit of the row and column index. It holds that shot's measurement outcomes and the noise. Other runs and
reads do not change it. Raises RuntimeError when there was no run_once since the last boot: call
m.run_once(prog) first.)doc";

constexpr const char* kSetNoiseModel = R"doc(Add a noise rule, in place; returns None.

The rule fires after every gate made by a gate function named in `gates`, whatever its dagger and
controls: X(q).dagger() and X(q).control(p) are "X" gates; CNOT is "CNOT" only, so a rule on "X" does
not fire for CNOT and a rule on "CNOT" not for X(q).control(p). It applies the one-qubit channel `kind`
with parameter `prob` (see NoiseKind) separately to each qubit of the gate, targets and controls alike
(also a circuit's own controls), or only to those of them in `qubits`. Rules apply in the order they
were added.
kind: a NoiseKind member or its name, upper or lower case ("BIT_FLIP", "bit_flip"); gates: names of gate
functions, "H" to "RXX" (TrainableGate_RX is "RX"); prob: a real number in [0, 1]; qubits: None (all) or
Qubits of this machine. An unknown kind (its message lists the names) or gate name or a bad probability
raises ValueError. amplitude_prep has no noise.)doc";
constexpr const char* kClearNoiseModel = "Remove every noise rule; returns None.";
constexpr const char* kNoiseModel =
    "The rules as a new list of (kind name, gate names, probability, qubit addresses or None) tuples.";

constexpr const char* kNimbrex = R"doc(Nimbrex()

The cloud machine interface. This build has no network access: every job runs on the local simulator.
boot_engine(token, remote=True) checks that the token is a non-empty str without whitespace (ValueError
otherwise, without quoting it) and keeps nothing of it.)doc";

constexpr const char* kNimbrexInit = "A new, not yet booted Nimbrex machine (takes no arguments).";
constexpr const char* kNimbrexBoot = R"doc(boot_engine(token, remote=True)

Boot the machine; returns None. token: a non-empty str without whitespace (else ValueError, which never
contains the token); remote: a bool (both values run locally in this build).)doc";
constexpr const char* kNimbrexBackend = "Where jobs run: \"local\" in this build.";
// Unlike CpuEngine.sample_counts, the caller passes no bit list, so address order fixes the key.
// If the program writes c2 and c5, each key has two characters with c2 on the right.
constexpr const char* kCloudSampleCounts = R"doc(Run `prog` for `shots` shots; returns a dict from key to count of the bits its Measure operations write.

The bits are ordered by address, the lowest the rightmost character; only outcomes that occurred are listed.)doc";
// Takes plain integer addresses instead of Qubit handles, and their order in the list sets the key
// order: for [4, 1], the qubit at address 4 is the rightmost character.
constexpr const char* kCloudProbs = R"doc(The exact probabilities of the qubits at the addresses `indices` (ints) after `prog`, as a dict in index order.

Keys as in CpuEngine.probs_as_dict over those qubits.)doc";

constexpr const char* kEngineKind = "Kind of machine for open_engine: CPU (CpuEngine) or NOISE (NoiseEngine).";
constexpr const char* kNoiseKind = R"doc(The one-qubit noise channels of NoiseEngine.set_noise_model; p is the rule's `prob`.

A channel maps the qubit's density matrix rho to sum_k K_k rho K_k^dagger. Its Kraus operators K_k, with
a = sqrt(1 - p), b = sqrt(p) and matrices written row by row:

    BIT_FLIP           a I, b X               X with probability p
    PHASE_FLIP         a I, b Z               Z with probability p
    BIT_PHASE_FLIP     a I, b Y               Y with probability p
    DEPOLARIZING       a I, sqrt(p/3) X, sqrt(p/3) Y, sqrt(p/3) Z
                                              X, Y and Z with probability p/3 each:
                                              rho -> (1 - 4p/3) rho + (2p/3) I, fully mixed at p = 3/4
    AMPLITUDE_DAMPING  [[1, 0], [0, a]], [[0, b], [0, 0]]
                                              |1> decays to |0> with probability p: P(1) -> (1 - p) P(1),
                                              off-diagonal entries times a
    PHASE_DAMPING      [[1, 0], [0, a]], [[0, 0], [0, b]]
                                              probabilities kept, off-diagonal entries times a

set_noise_model takes a member or its name in upper or lower case (NoiseKind.BIT_FLIP.name, "bit_flip").)doc";

// Combines construction and boot, so the result can hand out qubits at once; a machine made by its
// class needs boot_engine() first.
constexpr const char* kOpenEngine =
    "A new, already booted machine of `kind` (EngineKind.CPU, the default, or EngineKind.NOISE).";
constexpr const char* kCloseEngine = "Release `machine` (the same as machine.release_engine()); returns None.";

// There is no machine argument, so the bits must identify it, and mixing bits of two machines
// raises ValueError. An empty list names no machine, which is why the program's qubits are used in
// that case.
constexpr const char* kModuleSampleCounts = R"doc(sample_counts(prog, cbits, shots): CpuEngine.sample_counts on the machine that owns `cbits`.

All bits must belong to one live CpuEngine or NoiseEngine (ValueError otherwise; RuntimeError when that
machine no longer exists; TypeError for a Nimbrex). With an empty `cbits` the machine is the one of the
program's qubits, and the result is {"": shots}. Returns the same dict as the method.)doc";

// The generator is shared by all machines, so the sequence of calls matters: after the same seed,
// an extra run_once on one machine changes what a later sample_counts on another draws. To repeat
// a result, repeat the seed and every random call after it in the same order.
constexpr const char* kSetSeed = R"doc(Seed the simulator's random generator; returns None.

n: an int with 0 <= n < 2**64 makes every later run_once, sample_counts and measurement collapse repeat,
whichever machines exist (noise draws nothing: it acts as its exact channel); None (default) seeds from
the operating system. A negative or too large n raises ValueError, a non-int TypeError. numpy's generator
is neither used nor touched.)doc";

// ------------------------------------------------------------------ HHL

constexpr const char* kHhlSolver = R"doc(HhlSolver(machine)

Builds HHL circuits that solve A x = b on `machine` (a booted CpuEngine or NoiseEngine; anything else
raises TypeError). Each build takes its index, clock and ancilla qubits from the machine.)doc";

constexpr const char* kHhlInit = "A solver bound to `machine` (a CpuEngine or NoiseEngine).";
// The embedding works because [[0, A], [A^T, 0]] is symmetric and maps (0, x) to (A x, 0), so
// solving for (b, 0) puts x in the lower half. For N = 2 this adds one index bit, and the solution
// elements stand at indices 2 and 3. The state holds only the direction of x: its length is
// normalised away, and results count only in shots where the ancilla reads 1.
constexpr const char* kHhlBuild = R"doc(An LtCircuit that runs HHL for A x = b from |0...0>.

a: the N x N real matrix, flat (row-major) or two-dimensional, N a power of two >= 2; a matrix that is not
symmetric is embedded as [[0, A], [A^T, 0]] and the solution is the half where the extra top index bit
is 1. b: N real numbers (normalised). precision: clock qubits, 0 (default) chooses them from the spectrum.
Where the ancilla reads 1 (success), the solution qubits hold a state close to A^+ b / |A^+ b|, element j
at index j. A size mismatch, N not a power of two or a zero b raise ValueError.)doc";
// Each build takes fresh qubits and replaces what this refers to, so read it before building again
// if the earlier circuit is still needed.
constexpr const char* kHhlSolution =
    "The solution qubits of the latest build (list of Qubit); RuntimeError before any build.";
// Filter on this qubit before using the solution qubits: include both in the read and keep only
// the outcomes where the ancilla is 1, then renormalise by their total probability.
constexpr const char* kHhlAncilla =
    "The ancilla Qubit of the latest build (reads 1 on success); RuntimeError before any build.";

}  // namespace pylattira::doc

#undef PYLATTIRA_DOC_THREADS
