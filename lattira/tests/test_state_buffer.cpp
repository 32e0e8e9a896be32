// Amplitude storage after a move, and the buffers a run borrows from its machine: a moved-from buffer is
// empty, a run that takes a spare buffer of the wrong kind makes its own, and what a run borrows comes back
// on every way out of it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "../src/simulation.hpp"

namespace {

using lattira::cplx;
using lattira::KOp;
using lattira::sim::GiveBack;
using lattira::sim::StateBuffer;
using lattira::sim::Sv;

TEST(StateBuffer, MovedFromIsEmpty) {
    StateBuffer a(16);
    const cplx* p = a.data();
    StateBuffer b(std::move(a));
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.size(), 16u);
    EXPECT_EQ(b.data(), p);

    StateBuffer c(4);
    c = std::move(b);
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(c.size(), 16u);
    EXPECT_EQ(c.data(), p);

    StateBuffer u = StateBuffer::unset(8);
    StateBuffer v = std::move(u);
    EXPECT_EQ(u.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(v.size(), 8u);
}

TEST(StateBuffer, SelfMoveKeepsTheBuffer) {
    StateBuffer a(8);
    const cplx* p = a.data();
    StateBuffer& same = a;
    a = std::move(same);
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.data(), p);
}

// A spare that a former run took and never gave back (moved from) is no spare: the next run of that width makes
// a buffer of its own and starts from |0...0>.
TEST(StateBuffer, RunAfterASpareWasTakenStartsFromZero) {
    StateBuffer spare(std::size_t{1} << 3);
    Sv first;
    first.init(3, &spare);  // takes the spare
    first.a[5] = 1.0;
    ASSERT_EQ(spare.size(), 0u);
    Sv next;
    next.init(3, &spare);
    ASSERT_EQ(next.a.size(), 8u);
    ASSERT_NE(next.a.data(), nullptr);
    EXPECT_EQ(next.a[0], cplx(1.0));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(next.a[i], cplx(0.0)) << i;
}

TEST(GiveBack, ReturnsTheBufferOnEveryWayOut) {
    StateBuffer spare(std::size_t{1} << 4);
    const cplx* p = spare.data();
    KOp home;
    home.tpos.reserve(8);
    const int* scratch = home.tpos.data();
    try {
        Sv st;
        KOp k = std::move(home);
        const GiveBack<KOp> kop_back(&home, k);
        const GiveBack<StateBuffer> state_back(&spare, st.a);
        st.init(4, &spare);
        EXPECT_EQ(spare.size(), 0u);
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(spare.size(), 16u);
    EXPECT_EQ(spare.data(), p);
    EXPECT_EQ(home.tpos.data(), scratch);

    // A run that never got a buffer leaves the spare as it was; no home, nothing is given back.
    {
        Sv st;
        const GiveBack<StateBuffer> state_back(&spare, st.a);
        EXPECT_THROW(st.init(lattira::kMaxStateQubits + 1, &spare), std::runtime_error);
    }
    EXPECT_EQ(spare.data(), p);
    {
        Sv st;
        const GiveBack<StateBuffer> state_back(nullptr, st.a);
        st.init(4, nullptr);
    }
    EXPECT_EQ(spare.data(), p);
}

}  // namespace
