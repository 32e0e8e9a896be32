// Heap parts of operations (bound variables) are reused after they are freed, on any thread: every operation
// keeps its own angles and variables however the parts were recycled.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lattira/circuit.hpp"
#include "lattira/engine.hpp"

namespace {

using namespace lattira;

std::vector<Op> var_gates(const QubitRef& q, int n, double base, std::vector<std::shared_ptr<Var>>& vars) {
    std::vector<Op> ops;
    for (int i = 0; i < n; ++i) {
        vars.push_back(std::make_shared<Var>(base + i));
        ops.push_back(make_gate1(GateKind::RY, q, {Param{0.0, vars.back()}, Param{}, Param{}}));
    }
    return ops;
}

TEST(OpStorage, RecycledHeapPartsKeepEachOperationsVariables) {
    CpuEngine m;
    m.boot();
    const QubitRef q = m.take_qubits(1)[0];
    std::vector<std::shared_ptr<Var>> vars;
    std::vector<Op> first = var_gates(q, 3000, 0.0, vars);
    // freed on another thread: that thread's cache takes the parts, and gives them back at its exit
    std::thread([ops = std::move(first)]() mutable { ops.clear(); }).join();
    std::vector<Op> kept = var_gates(q, 1500, 10000.0, vars);
    std::vector<Op> dropped = var_gates(q, 1500, 20000.0, vars);
    dropped.clear();  // this thread's cache now holds parts that the next gates reuse
    std::vector<Op> again = var_gates(q, 1500, 30000.0, vars);
    for (int i = 0; i < 1500; ++i) {
        EXPECT_EQ(kept[static_cast<std::size_t>(i)].param(0), 10000.0 + i);
        EXPECT_EQ(again[static_cast<std::size_t>(i)].param(0), 30000.0 + i);
        EXPECT_EQ(again[static_cast<std::size_t>(i)].var(0).get(), vars[static_cast<std::size_t>(6000 + i)].get());
    }
    const Op copy = again[7];
    again.clear();
    vars[6007]->set(0.5);
    EXPECT_EQ(copy.param(0), 0.5);  // a copy shares its part: the variable outlives the dropped original
}

}  // namespace
