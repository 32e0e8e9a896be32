#include <gtest/gtest.h>

#include <cstdint>

#include "tarvel/buffer.h"
#include "tarvel/tensor.h"

using namespace tarvel;

TEST(Buffer, LargeBlocksAreReusedAlignedAndIntact) {
    detail::release_cached_blocks();
    const std::int64_t n = 1 << 18;  // 2 MiB
    const double* first = nullptr;
    {
        Tensor a({n}, 1.0);
        first = a.data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
    }
    Tensor b({n}, 2.0);  // same size: the freed block comes back
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b[n - 1], 2.0);
    Tensor c({n + 5}, 3.0);  // rounded to the same 64 KiB granule, but b still holds the block
    EXPECT_NE(c.data(), b.data());
    EXPECT_EQ(c[n + 4], 3.0);
    // Many distinct large sizes: the cache stays bounded and every tensor keeps its values.
    for (int i = 1; i <= 40; ++i) {
        Tensor t({n + i * 10000}, static_cast<double>(i));
        EXPECT_EQ(t[t.size() - 1], static_cast<double>(i));
    }
    detail::release_cached_blocks();
}
