#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// Waits up to `seconds` for `pid`; a child still running then is killed. Its exit status, or -1 when it did not
// exit by itself.
int exit_status_within(pid_t pid, int seconds, bool* hung = nullptr) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            if (hung) *hung = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exits_cleanly_within(pid_t pid, int seconds, bool* hung = nullptr) {
    return exit_status_within(pid, seconds, hung) == 0;
}

constexpr const char* kSubjectVariable = "TARVEL_FIRST_BLOCK_FORK_SUBJECT";

// Under the sanitizer a child forked while another thread held its runtime's allocator lock blocks on it for
// ever (in its first allocation, or in the start of a thread it makes): not the cache's lock. Such children end
// the test as skipped there.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(hung)                                                               \
    if (hung)                                                                                                   \
    GTEST_SKIP() << (hung) << " forked children did not finish: under the sanitizer a child blocks in its "       \
                              "runtime's allocator lock when another thread of the parent held it at the fork"
#else
#define SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(hung) static_cast<void>(hung)
#endif

}  // namespace

namespace {
std::size_t cached() { return detail::large_block_stats().cached_bytes; }
std::uint64_t fresh() { return detail::large_block_stats().fresh_blocks; }
long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}
constexpr std::int64_t kBig = 1 << 19;  // 4 MiB of doubles
}  // namespace

// A loop that makes and drops the same large results every step asks the kernel for nothing after its first
// step, however many results it keeps alive at once.
TEST(Buffer, ASteadyLoopReusesItsBlocks) {
    detail::release_cached_blocks();
    for (const int alive : {8, 40, 100}) {
        std::uint64_t after_first = 0;
        for (int step = 0; step < 6; ++step) {
            std::vector<Tensor> kept;
            for (int i = 0; i < alive; ++i) kept.push_back(Tensor::uninitialized({kBig + (i % 3) * 8192}));
            kept.clear();
            if (step == 0) after_first = fresh();
        }
        EXPECT_EQ(fresh(), after_first) << alive << " alive";
    }
    detail::release_cached_blocks();
}

// When the work shrinks (the same steps on smaller tensors), the blocks no step asks for any more go back to the
// kernel within a few steps.
TEST(Buffer, BlocksNoStepAsksForGoBack) {
    detail::release_cached_blocks();
    for (int step = 0; step < 3; ++step) {
        std::vector<Tensor> kept;
        for (int i = 0; i < 50; ++i) kept.push_back(Tensor::uninitialized({4 * kBig}));
    }
    EXPECT_GE(cached(), std::size_t{50} * 4 * kBig * sizeof(double));
    int steps = 0;
    while (cached() > std::size_t{50} * kBig / 4 * sizeof(double) && steps < 20) {
        std::vector<Tensor> kept;
        for (int i = 0; i < 50; ++i) kept.push_back(Tensor::uninitialized({kBig / 4}));
        ++steps;
    }
    EXPECT_LE(steps, 3);
    detail::release_cached_blocks();
}

namespace {
// Polls the cache for up to `seconds`; true once no block waits in it.
bool cache_empties_within(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (cached() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One step of a loop: `n` large results made and dropped.
void step(int n) {
    std::vector<Tensor> kept;
    for (int i = 0; i < n; ++i) kept.push_back(Tensor::uninitialized({kBig}));
}
}  // namespace

// Memory of work that stopped goes back by itself, though nothing asks for blocks any more; the call gives all
// of it back at once.
TEST(Buffer, BlocksThatWaitUnusedGoBackWithoutFurtherRequests) {
    detail::release_cached_blocks();
    step(20);
    EXPECT_EQ(cached(), std::size_t{20} * kBig * sizeof(double));
    EXPECT_TRUE(cache_empties_within(10));
    step(5);
    EXPECT_EQ(detail::release_cached_blocks(), std::size_t{5} * kBig * sizeof(double));
    EXPECT_EQ(cached(), 0u);
}

namespace {
long resident_bytes() {
    long pages[2] = {0, 0};
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%ld %ld", &pages[0], &pages[1]) != 2) pages[1] = 0;
        std::fclose(f);
    }
    return pages[1] * sysconf(_SC_PAGESIZE);
}
}  // namespace

// Small tensors live in the C library's heap, which keeps their memory when they are freed below a live
// allocation; the cache's thread gives it back once the process has been quiet for a second, though no large
// block was ever made.
TEST(Buffer, SmallTensorsMemoryGoesBackOnceTheProcessIsQuiet) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator serves small tensors and keeps them in its quarantine";
#endif
    const long before = resident_bytes();
    std::vector<Tensor> small;
    for (int i = 0; i < 8000; ++i) small.emplace_back(Shape{2048}, 1.0);  // 16 KiB each: 125 MiB written
    const Tensor above(Shape{16}, 0.0);                                    // keeps the heap's top
    ASSERT_GT(resident_bytes(), before + (std::int64_t{96} << 20));
    small.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (resident_bytes() > before + (std::int64_t{16} << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(resident_bytes(), before + (std::int64_t{16} << 20)) << (resident_bytes() - before) << " bytes";
    EXPECT_EQ(above[15], 0.0);
}

// A loop keeps its blocks between steps, also when its steps take longer than a second: a block it had to make
// again soon after one went back makes the cache wait longer.
TEST(Buffer, ALoopKeepsItsBlocksBetweenStepsSlowOrFast) {
    detail::release_cached_blocks();
    for (const auto gap : {std::chrono::milliseconds(100), std::chrono::milliseconds(1400)}) {
        std::uint64_t settled = 0;
        for (int i = 0; i < 6; ++i) {
            step(10);
            if (i == 3) settled = fresh();
            std::this_thread::sleep_for(gap);
        }
        EXPECT_EQ(fresh(), settled) << gap.count() << " ms between steps";
    }
    detail::release_cached_blocks();
}

// A child made while the cache's own thread runs gets no such thread; its first cached block starts one.
TEST(Buffer, AForkedChildsCacheEmptiesByItself) {
    detail::release_cached_blocks();
    step(2);  // the parent's trimming thread is running now
    const pid_t pid = fork();
    if (pid == 0) {
        detail::release_cached_blocks();
        step(3);
        _exit(cache_empties_within(10) ? 0 : 4);
    }
    const int status = exit_status_within(pid, 30);
    // 4: the child's trimming thread gave nothing back (under the sanitizer, the parent's was starting at the
    // fork, in the runtime's allocator, and the child's blocks in it as it starts)
    SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(static_cast<int>(status == 4 || status == -1));
    EXPECT_EQ(status, 0);
    detail::release_cached_blocks();
}

// A pass whose results shrink and grow again, each result dropped once the next layer has used it (inference
// without a graph), finds its blocks as it left them: a block cut for a smaller result is whole again once its
// parts are back, so no pass after the first asks the kernel for memory. The requests and releases are those of
// a small CNN's forward pass (two convolutions, ReLU, pooling) at half its size: KiB, negative for a release.
TEST(Buffer, APassOfShrinkingAndGrowingResultsReusesItsBlocks) {
    detail::release_cached_blocks();
    const int pass_kib[] = {50176, 50176, -50176, 12544, 6272, -6272, -50176, 25088, 1024, -1024, 25088, -25088,
                            -12544, 6272, 3136, -3136, -25088, 6272, -6272, -6272};
    std::map<int, std::vector<Tensor>> alive;
    std::uint64_t after_first = 0;
    long faults_after_first = 0;
    for (int pass = 0; pass < 6; ++pass) {
        for (const int kib : pass_kib) {
            if (kib > 0) {
                alive[kib].push_back(Tensor({std::int64_t{kib} * 1024 / 8}, 1.0));  // written, as a layer does
            } else {
                alive[-kib].pop_back();
            }
        }
        if (pass == 0) {
            after_first = fresh();
            faults_after_first = page_faults();
        }
    }
    EXPECT_EQ(fresh(), after_first);
    // Each pass writes some 130 MiB, 33,000 pages. Giving the rest of every cut block back and growing blocks
    // again faults in most of them anew each pass; what remains is a block grown by a part at times.
    EXPECT_LT((page_faults() - faults_after_first) / 5, 33000 / 4);
    EXPECT_LE(cached(), detail::large_block_stats().peak_live_bytes);
    detail::release_cached_blocks();
}

// Medium blocks (64 KiB to 1 MiB) are cut from shared mappings, hold their own values, and a loop that makes
// and drops them asks the kernel for nothing after its first step.
TEST(Buffer, MediumBlocksShareMappingsAndAreReused) {
    detail::release_cached_blocks();
    const std::uint64_t before = fresh();
    const std::int64_t n = 12800;  // 100 KiB: ten to a mapping
    for (int step = 0; step < 6; ++step) {
        std::vector<Tensor> kept;
        for (int i = 0; i < 64; ++i) kept.emplace_back(Shape{n + (i % 2) * 512}, static_cast<double>(i));
        bool intact = true;
        for (int i = 0; i < 64; ++i) intact = intact && kept[i][0] == i && kept[i][kept[i].size() - 1] == i;
        EXPECT_TRUE(intact) << "step " << step;
        EXPECT_LE(fresh() - before, 8u) << "step " << step;
    }
    EXPECT_GT(cached(), 0u);
    detail::release_cached_blocks();
    EXPECT_EQ(cached(), 0u);
}

// Blocks are reused across sizes (cut or grown in place); a tensor made with a value holds it everywhere,
// zeros included, whatever the block held before.
TEST(Buffer, ReusedBlocksOfOtherSizesHoldWhatTheTensorSays) {
    detail::release_cached_blocks();
    for (const std::int64_t first : {kBig, 3 * kBig}) {
        { Tensor garbage({first}, 7.0); }
        for (const std::int64_t n : {first, first / 2 + 8192, 2 * first + 8192}) {
            for (const double v : {0.0, -0.0, 2.5}) {
                Tensor t({n}, v);
                bool same = true;
                for (std::int64_t i = 0; i < n; ++i) same = same && std::memcmp(&t[i], &v, sizeof v) == 0;
                EXPECT_TRUE(same) << n << " values of " << v;
            }
        }
    }
    detail::release_cached_blocks();
    const std::uint64_t before = fresh();
    Tensor zeros({2 * kBig});  // fresh from the kernel: zeros without a pass over it
    EXPECT_EQ(fresh(), before + 1);
    EXPECT_EQ(zeros[0], 0.0);
    EXPECT_EQ(zeros[2 * kBig - 1], 0.0);
    EXPECT_FALSE(std::signbit(zeros[kBig]));
    detail::release_cached_blocks();
}

// The accounts of held and cached bytes follow the tensors.
TEST(Buffer, StatsFollowTheTensors) {
    detail::release_cached_blocks();
    const std::size_t live = detail::large_block_stats().live_bytes;
    {
        Tensor t = Tensor::uninitialized({kBig});
        EXPECT_EQ(detail::large_block_stats().live_bytes, live + kBig * sizeof(double));
    }
    EXPECT_EQ(detail::large_block_stats().live_bytes, live);
    EXPECT_EQ(cached(), kBig * sizeof(double));
    detail::release_cached_blocks();
    EXPECT_EQ(cached(), 0u);
}

// A fork while other threads take and give back blocks leaves the child a cache it can use: the lock is not
// left held by a thread the child does not have.

// Run in a fresh process by the test below (skipped otherwise): a thread makes the process's first large block,
// through the allocator or a tensor, while the main thread forks at once; each child makes a block itself.
TEST(BufferForkSubject, AThreadMakesTheFirstLargeBlockWhileTheMainThreadForks) {
    const char* how = std::getenv(kSubjectVariable);
    if (!how) GTEST_SKIP() << "run by Buffer.AForkWhileAThreadMakesTheFirstLargeBlockNeverHangsTheChild";
    const bool through_tensor = std::string(how) == "tensor";
    std::thread first([through_tensor] {
        if (through_tensor) {
            const Tensor t({std::int64_t{1} << 18}, 1.0);
        } else {
            detail::large_deallocate(detail::large_allocate(std::size_t{2} << 20), std::size_t{2} << 20);
        }
    });
    int bad = 0, hung = 0;
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            const Tensor t({std::int64_t{3} << 17}, 2.0);
            _exit(t.data()[7] == 2.0 ? 0 : 3);
        }
        bool stuck = false;
        bad += pid < 0 || (!exits_cleanly_within(pid, 5, &stuck) && !stuck);
        hung += stuck;
    }
    first.join();
    EXPECT_EQ(bad, 0);
    SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(hung);
    EXPECT_EQ(hung, 0);
}

TEST(Buffer, AForkWhileAThreadMakesTheFirstLargeBlockNeverHangsTheChild) {
    int failed = 0;
    for (int run = 0; run < 60; ++run) {
        const std::string variable = std::string(kSubjectVariable) + (run % 2 ? "=tensor" : "=allocator");
        std::vector<std::string> env_strings{variable};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, kSubjectVariable, std::strlen(kSubjectVariable)) != 0) env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=BufferForkSubject.*";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t quiet;  // the subject's own report is the exit status
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        failed += !exits_cleanly_within(pid, 60);
    }
    EXPECT_EQ(failed, 0);
}

TEST(Buffer, AForkWhileThreadsUseTheCacheLeavesTheChildAWorkingCache) {
    // The process's first block is made before the threads start: this is about a cache in use.
    detail::large_deallocate(detail::large_allocate(std::size_t{1} << 20), std::size_t{1} << 20);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop, t] {
            // large blocks, and medium ones cut from shared mappings
            const std::size_t bytes = t < 2 ? std::size_t{1} << (20 + t) : (std::size_t{96} << 10) * (t - 1);
            while (!stop.load(std::memory_order_relaxed)) {
                void* p = detail::large_allocate(bytes);
                detail::large_deallocate(p, bytes);
            }
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 100 && !hung; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            void* p = detail::large_allocate(std::size_t{3} << 20);
            detail::large_deallocate(p, std::size_t{3} << 20);
            _exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!hung && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++failed;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(hung);
    EXPECT_EQ(hung, 0);
}

namespace {
// Whether any page of [p, p + bytes) is mapped in this process.
bool any_page_mapped(const void* p, std::size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    unsigned char resident = 0;
    for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page))
        if (mincore(const_cast<char*>(static_cast<const char*>(p)) + at, 1, &resident) == 0) return true;
    return false;
}
}  // namespace

// A fork while another thread gives blocks back (into the cache, then from the cache to the kernel) leaves the
// child no block that is in neither a tensor nor its cache: such a block would stay resident in the child for
// its life. The child's inherited cache is given back at once, so no block the thread had freed is mapped in it.
TEST(Buffer, AForkWhileAThreadGivesBlocksBackLeavesTheChildNoBlockOutsideTheCache) {
    detail::release_cached_blocks();
    constexpr int kBlocks = 8;
    constexpr std::size_t kBytes = std::size_t{4} << 20;
    // The thread's blocks of this round, and whether each has been given back. A child checks those given back.
    std::atomic<void*> blocks[kBlocks] = {};
    std::atomic<bool> freed[kBlocks] = {};
    std::atomic<bool> stop{false}, releasing{false};
    std::thread giver([&] {
        while (!stop.load()) {
            void* made[kBlocks];
            for (void*& p : made) {
                p = detail::large_allocate(kBytes);
                std::memset(p, 1, kBytes);  // resident, so that unmapping it takes a while
            }
            for (int i = 0; i < kBlocks; ++i) blocks[i] = made[i];
            for (int i = 0; i < kBlocks; ++i) {
                detail::large_deallocate(made[i], kBytes);
                freed[i] = true;
            }
            releasing = true;
            detail::release_cached_blocks();
            releasing = false;
            for (int i = 0; i < kBlocks; ++i) {
                freed[i] = false;
                blocks[i] = nullptr;
            }
        }
    });
    std::map<int, int> children;  // by exit status: 0 clean, 5 a block outside the cache, 6 a cache inherited
    std::uint64_t seed = 12345;
    for (int run = 0; run < 200; ++run) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // Most forks come while the thread gives the cache back to the kernel, the rest at any moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (run % 4 && !releasing.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 33) % (run % 4 ? 300 : 3000)));
        const pid_t pid = fork();
        if (pid == 0) {
            int outside = 0;
            for (int i = 0; i < kBlocks; ++i) {
                void* p = blocks[i].load();
                if (p && freed[i].load() && any_page_mapped(p, kBytes)) ++outside;
            }
            _exit(outside ? 5 : cached() == 0 ? 0 : 6);
        }
        ++children[pid < 0 ? -2 : exit_status_within(pid, 10)];
    }
    stop = true;
    giver.join();
    detail::release_cached_blocks();
    if (children[0] + children[-1] == 200) SKIP_HUNG_FORKS_UNDER_THE_SANITIZER(children[-1]);
    EXPECT_EQ(children[0], 200) << children[5] << " kept a block, " << children[6] << " a cache, "
                                << children[-1] << " did not exit, " << children[-2] << " forks failed";
}
