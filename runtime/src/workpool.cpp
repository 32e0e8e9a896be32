// The shared pool of worker threads that claim chunks of one job at a time (see workpool.hpp).
#include "workpool/workpool.hpp"
#include "workpool/made_at_load.hpp"

#include "workpool/cpu_load.hpp"
#include "workpool/cpus.hpp"

#include <link.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace workpool {

namespace {

// The pool's own thread-local state lives in the static block that the C library allocates with each
// thread's stack, so reading it never needs the heap (a failure to get that block is pthread_create's).
#define WORKPOOL_STATIC_TLS __attribute__((tls_model("initial-exec")))
// How many forks made this process from the one that loaded the library: 0 in that process.
std::atomic<unsigned> g_forks{0};
WORKPOOL_STATIC_TLS thread_local bool t_in_worker = false;
WORKPOOL_STATIC_TLS thread_local int t_serial_depth = 0;
WORKPOOL_STATIC_TLS thread_local bool t_prepared = false;
WORKPOOL_STATIC_TLS thread_local int t_budget = 0;  // 0: the OpenMP setting
// The process (count of forks) in which t_budget was set: a forked child's thread does not keep its parent's.
WORKPOOL_STATIC_TLS thread_local unsigned t_budget_forks = 0;

void mark_forked_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, &mark_forked_child); }
};
const ForkGuard fork_guard;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using Clock = std::chrono::steady_clock;
// Workers keep polling for the next job for a few times the recent gap between jobs, at least kMinSpinNs
// and at most kMaxSpinNs, then sleep: waking a sleeping thread costs the waker and the job tens of
// microseconds on a virtual machine.
constexpr std::int64_t kMinSpinNs = 100'000;
constexpr std::int64_t kMaxSpinNs = 2'000'000;
// The caller polls for chunks claimed by others this long before it yields its core to them.
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr int kMaxWorkers = 255;
// Waiting for claimed chunks less than this is never a stall (see adapt): on a busy machine a helper that
// lost its core holds its chunk for up to a scheduler time slice (milliseconds).
constexpr auto kStallSlack = std::chrono::microseconds(50);
// After a stall, the team grows back only once clean jobs ran this many times the time the stall cost, so
// that stalls cost at most a few percent however often the machine is busy.
constexpr int kRepay = 16;
constexpr auto kLongestStall = std::chrono::milliseconds(5);
// How often the pool looks at the CPUs it may use (a taskset or sched_setaffinity after the start) and at
// how busy others keep them.
constexpr auto kLoadEvery = std::chrono::milliseconds(10);
// A team of one tries two again after this many serial jobs (and the repayment above).
constexpr std::uint64_t kProbeEvery = 64;

class Pool {
public:
    explicit Pool(unsigned forks = 0) : forks_(forks) {}

    // The count of forks of the process the pool was made in: its threads are those of that process.
    unsigned forks() const noexcept { return forks_; }

    void run(std::uint64_t nchunks, int threads, ChunkFn fn, void* ctx) {
        std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
        if (!busy.owns_lock()) {
            run_alone(nchunks, fn, ctx);
            return;
        }
        const int team = team_cap(threads);
        const int helpers = team > 1 ? grow(team - 1) : 0;
        if (helpers == 0) {
            const auto start = Clock::now();
            run_alone(nchunks, fn, ctx);
            clean_ += Clock::now() - start;
            return;
        }
        fn_ = fn;
        ctx_ = ctx;
        nchunks_.store(nchunks, std::memory_order_relaxed);
        failed_.store(false);
        error_ = nullptr;
        // The chunks are dealt into one contiguous range per member of the team. Each thread starts on its
        // own range, the same one job after job so that its part of the data stays in its core's cache, then
        // takes what is left of the others': a descheduled thread still holds up no one.
        ranges_ = helpers + 1;
        for (int r = 0; r < ranges_; ++r) range_next_[r].value.store(range_begin(r), std::memory_order_relaxed);
        done_.store(0);
        helpers_ = helpers;
        wake_next_.store(1, std::memory_order_relaxed);
        wake_limit_.store(helpers, std::memory_order_relaxed);
        const auto opened = Clock::now();
        learn_gap(opened, team == threads);
        const std::uint64_t epoch = epoch_.load(std::memory_order_relaxed) + 1;
        open_.store(epoch);
        // After every field above: a worker that sees the new epoch reads this job's fields.
        epoch_.store(epoch);
        word_.store(static_cast<std::uint32_t>(epoch));
        // Members that fell asleep are woken by the caller (one) and by each member that joins (two more),
        // so the wake-ups, which cost tens of microseconds each on a virtual machine, overlap.
        if (sleepers_.load() > 0) wake_members(1);

        const auto start = Clock::now();
        const std::uint64_t mine = claim_all(0, 0);
        done_.fetch_add(mine);
        const auto own_end = Clock::now();
        wait_until([&] { return done_.load() == nchunks; });
        const auto end = Clock::now();
        open_.store(0);
        wake_limit_.store(0, std::memory_order_relaxed);
        ended_ = Clock::now();
        ended_ns_.store(ended_.time_since_epoch().count(), std::memory_order_relaxed);
        wait_until([&] { return active_.load() == 0; });
        adapt(helpers + 1, nchunks, mine, own_end - start, end - own_end);
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    static void run_alone(std::uint64_t nchunks, ChunkFn fn, void* ctx) {
        for (std::uint64_t c = 0; c < nchunks; ++c) fn(ctx, c, 0);
    }

    // First chunk of range r (r == ranges_ gives the end of the job).
    std::uint64_t range_begin(int r) const {
        return nchunks_.load(std::memory_order_relaxed) * static_cast<std::uint64_t>(r) / static_cast<std::uint64_t>(ranges_);
    }

    // Claims and runs chunks of the open job until none is left, its home range first; returns how many
    // this thread ran.
    std::uint64_t claim_all(int slot, int home) {
        const ChunkFn fn = fn_;
        void* const ctx = ctx_;
        const int ranges = ranges_;
        std::uint64_t mine = 0;
        for (int k = 0; k < ranges; ++k) {
            const int r = (home + k) % ranges;
            const std::uint64_t end = range_begin(r + 1);
            for (std::uint64_t c; (c = range_next_[r].value.fetch_add(1)) < end; ++mine) {
                if (failed_.load(std::memory_order_relaxed)) continue;
                try {
                    fn(ctx, c, slot);
                } catch (...) {
                    if (!failed_.exchange(true)) error_ = std::current_exception();
                }
            }
        }
        return mine;
    }

    template <class Pred>
    static void wait_until(Pred&& pred) {
        const auto start = Clock::now();
        for (unsigned i = 0; !pred(); ++i) {
            if ((i & 63) == 63 && Clock::now() - start > kCallerSpin)
                sched_yield();
            else
                cpu_relax();
        }
    }

    // The team size in use: the wanted size, bounded by the CPUs of this process that others leave free and
    // by what recent jobs showed the machine can give.
    int team_cap(int threads) {
        if (cap_ <= 1 && clean_ >= debt_ && ++serial_jobs_ % kProbeEvery == 0) cap_ = 2;
        const int cap = std::min(cap_, free_cpus());
        return threads < cap ? threads : cap;
    }

    // The CPUs this process may use (the caller's affinity and the cgroup's quota) less those that other
    // processes keep busy, looked at every kLoadEvery; at least the caller's. Jobs of others on other CPUs
    // leave the team alone. A helper woken where others hold every CPU only takes turns with someone,
    // often the caller itself. When the caller's CPUs changed, the workers move to them (see work).
    int free_cpus() {
        const auto now = Clock::now();
        if (now - load_checked_ < kLoadEvery) return free_;
        load_checked_ = now;
        CpuMask mask;
        const int usable = usable_cpus(mask);
        if (!(mask == mask_)) {
            mask_ = mask;
            mask_epoch_.fetch_add(1, std::memory_order_relaxed);  // published with the next job's epoch
        }
        const int others = others_.taken(mask, now);
        return free_ = std::max(1, std::min(usable, mask.count() - others));
    }

    // The caller ran `mine` of the job's `nchunks` chunks in `own`, then waited `waited` for chunks that
    // helpers had claimed. A helper that joined late finishes its chunk within about one chunk's time; a
    // longer wait that made the job take most of what the caller alone would have needed (its time per
    // chunk times all chunks) means a helper lost its core holding a chunk: a stall. Waits that still leave
    // the team well ahead are tolerated. A stall halves the team and sets the clean time
    // owed before it may grow; each step of growth halves what is owed for the next one.
    void adapt(int team, std::uint64_t nchunks, std::uint64_t mine, Clock::duration own, Clock::duration waited) {
        const Clock::duration alone =
            mine > 0 ? own * static_cast<Clock::rep>(nchunks) / static_cast<Clock::rep>(mine) : Clock::duration::zero();
        const Clock::duration chunk = mine > 0 ? own / static_cast<Clock::rep>(mine) : Clock::duration::zero();
        const bool stalled = waited > std::max<Clock::duration>(kStallSlack, 2 * chunk) && 5 * (own + waited) > 4 * alone;
        if (stalled) {
            cap_ = team / 2 > 1 ? team / 2 : 1;
            // A wait beyond a few scheduler slices is a rare event (a stopped thread), not the machine's state.
            debt_ = kRepay * std::min<Clock::duration>(waited, kLongestStall);
            clean_ = Clock::duration::zero();
            return;
        }
        clean_ += own + waited;
        if (team >= cap_ && cap_ <= kMaxWorkers && clean_ >= debt_) {
            cap_ = team + 1;
            clean_ = Clock::duration::zero();
            debt_ /= 2;
        }
    }

    // Makes up to `want` workers exist; returns how many there are (thread creation may fail). A new worker
    // counts once it is prepared (prepare_thread), and takes the next id then: one that the heap has no room
    // for ends at once, so no worker can die later of an allocation it made on its first steps. The new
    // threads prepare side by side; this waits for all of them.
    int grow(int want) {
        if (want > kMaxWorkers) want = kMaxWorkers;
        std::unique_lock<std::mutex> lock(start_mu_);
        starting_ = 0;
        for (int made = workers_; made < want; ++made) {
            try {
                // The epoch before the job that made it, so a new worker joins that job once it runs.
                std::thread([this, seen = epoch_.load()] { start(seen); }).detach();
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {  // the thread's state: no heap left for it
                break;
            }
            ++starting_;
        }
        start_cv_.wait(lock, [this] { return starting_ == 0; });
        return want < workers_ ? want : workers_;
    }

    // A new worker's first steps: ready for work, or gone.
    void start(std::uint64_t seen) {
        const bool ready = prepare_thread();
        if (ready) {
            t_in_worker = true;
            omp_set_num_threads(1);  // BLAS called from a chunk runs on this thread alone
        }
        int id = 0;
        {
            const std::lock_guard<std::mutex> lock(start_mu_);
            if (ready) id = ++workers_;
            if (--starting_ == 0) start_cv_.notify_one();
        }
        if (ready) work(id, seen);
    }

    // Wakes up to `most` sleeping members of the open job, taking them in turn with the other wakers.
    void wake_members(int most) {
        for (int woken = 0; woken < most;) {
            const int id = wake_next_.fetch_add(1);
            if (id > wake_limit_.load(std::memory_order_relaxed)) return;
            if (asleep_[id].value.load()) {
                futex_wake(id);
                ++woken;
            }
        }
    }

    static std::uint32_t wake_bit(int id) { return std::uint32_t{1} << (id % 32); }

    void futex_wake(int id) {
        syscall(SYS_futex, &word_, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, wake_bit(id));
    }

    // Sleeps until a job after `seen` opens.
    void sleep(int id, std::uint64_t seen) {
        const auto word = static_cast<std::uint32_t>(seen);
        asleep_[id].value.store(true);
        sleepers_.fetch_add(1);
        while (word_.load() == word)
            syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, word, nullptr, nullptr, wake_bit(id));
        sleepers_.fetch_sub(1);
        asleep_[id].value.store(false);
    }

    // The caller learns how long the gaps between its jobs are; workers spin through gaps like the recent
    // ones and sleep soon through longer ones. When other processes or stalls bound the team, the machine
    // has no core to spare for spinning: workers sleep soon.
    void learn_gap(Clock::time_point opened, bool full_team) {
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(opened - ended_).count();
        gap_ns_ += (std::min<std::int64_t>(gap, 10 * kMaxSpinNs) - gap_ns_) / 4;
        const std::int64_t spin = full_team && 4 * gap_ns_ <= kMaxSpinNs ? std::max(kMinSpinNs, 4 * gap_ns_) : kMinSpinNs;
        spin_ns_.store(spin, std::memory_order_relaxed);
    }

    // True for the spin time after this worker's part of its last job and after that job's end: a job held
    // up by a thread that lost its core does not keep the others spinning.
    bool spinning(Clock::rep finished) const {
        const Clock::rep ended = ended_ns_.load(std::memory_order_relaxed);
        const Clock::rep idle = Clock::now().time_since_epoch().count() - std::max(finished, ended);
        return idle < spin_ns_.load(std::memory_order_relaxed);
    }

    void work(int id, std::uint64_t seen) {
        bool member = false;
        Clock::rep finished = 0;
        std::uint64_t mask_seen = mask_epoch_.load(std::memory_order_relaxed);  // a new thread has its maker's CPUs
        for (;;) {
            // Only a worker that took part in the last job spins: the others sleep until woken.
            for (unsigned i = 0; epoch_.load(std::memory_order_acquire) == seen; ++i) {
                if ((i & 63) == 63 && !(member && spinning(finished))) {
                    sleep(id, seen);
                    break;
                }
                cpu_relax();
            }
            seen = epoch_.load();
            // Before entering, since a thread that has entered holds up the end of the job.
            if (sleepers_.load() > 0 && open_.load() == seen) wake_members(2);
            active_.fetch_add(1);
            // A job that already ended (or a later one) is left alone; fields are read only once admitted.
            member = false;
            if (open_.load() == seen && id <= helpers_) {
                member = true;
                // The caller wrote the mask before it opened the job, and writes it again only once no
                // member is active.
                if (const std::uint64_t e = mask_epoch_.load(std::memory_order_relaxed); e != mask_seen) {
                    mask_seen = e;
                    sched_setaffinity(0, sizeof mask_.words, reinterpret_cast<const cpu_set_t*>(mask_.words.data()));
                }
                done_.fetch_add(claim_all(id, id % ranges_));
                finished = Clock::now().time_since_epoch().count();
            }
            active_.fetch_sub(1);
        }
    }

    const unsigned forks_;
    std::mutex run_mu_;  // one job at a time; a concurrent caller runs its job alone
    // New workers that have not yet said whether they are ready (grow, under run_mu_, waits for them).
    std::mutex start_mu_;
    std::condition_variable start_cv_;
    int starting_ = 0;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::uint32_t> word_{0};  // low bits of epoch_: the futex sleepers wait on
    struct alignas(64) Flag {
        std::atomic<bool> value{false};
    };
    Flag asleep_[kMaxWorkers + 1];
    std::atomic<int> wake_next_{1};
    std::atomic<int> wake_limit_{0};  // last member id the open job may wake, 0 once it ended
    std::atomic<Clock::rep> ended_ns_{0};  // when the last job ended
    std::atomic<std::int64_t> spin_ns_{kMinSpinNs};
    std::atomic<int> sleepers_{0};
    std::atomic<int> active_{0};
    std::atomic<std::uint64_t> open_{0};  // epoch of the job taking helpers, 0 when none
    std::atomic<std::uint64_t> done_{0};
    struct alignas(64) RangeNext {
        std::atomic<std::uint64_t> value{0};
    };
    RangeNext range_next_[kMaxWorkers + 2];  // next unclaimed chunk of each range, one cache line each
    int ranges_ = 1;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;  // written by the thread that set failed_, read by the caller after the job
    ChunkFn fn_ = nullptr;
    void* ctx_ = nullptr;
    std::atomic<std::uint64_t> nchunks_{0};
    int helpers_ = 0;
    int workers_ = 0;            // written under start_mu_ while grow waits; guarded by run_mu_, as are the fields below
    int cap_ = kMaxWorkers + 1;  // team bound learnt from stalls
    Clock::duration clean_{};    // job time since the bound last changed, without a stall
    Clock::duration debt_{};     // clean time owed before the bound may grow
    std::uint64_t serial_jobs_ = 0;
    Clock::time_point ended_{};     // end of the last job
    std::int64_t gap_ns_ = kMaxSpinNs;  // running mean of the time between jobs
    Clock::time_point load_checked_{};
    int free_ = kMaxWorkers + 1;
    CpuMask mask_;                              // the CPUs of the caller when the pool last looked
    std::atomic<std::uint64_t> mask_epoch_{0};  // how often mask_ changed
    OthersLoad others_;
};

// Never destroyed: detached workers outlive static destruction.
MadeAtLoad<Pool> g_pool;
const bool g_pool_made = g_pool.make();
// A forked child's pool, made on its first job: the inherited one names threads the child does not have, and its
// locks and counts may be those of a job that a thread of the parent was running at the fork. It is left as it is.
std::atomic<Pool*> g_child_pool{nullptr};

// The pool of this process; nullptr in a forked child whose heap has no room for one.
Pool* pool() noexcept {
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (forks == 0) return &g_pool.get();
    Pool* current = g_child_pool.load(std::memory_order_acquire);
    while (!current || current->forks() != forks) {
        // Threads of the child that start their first jobs at once each make one; the first to publish its own wins.
        Pool* made = new (std::nothrow) Pool(forks);
        if (!made) return nullptr;
        if (g_child_pool.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
        delete made;
    }
    return current;
}

// A loaded module's thread-local block that the calling thread does not have yet.
struct MissingTls {
    std::size_t module;
    std::size_t bytes;
};
constexpr int kMostModules = 256;
struct MissingList {
    MissingTls items[kMostModules];
    int count = 0;
};

int add_missing_tls(dl_phdr_info* info, std::size_t, void* data) {
    auto* list = static_cast<MissingList*>(data);
    if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || list->count == kMostModules) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_TLS) {
            list->items[list->count++] = {info->dlpi_tls_modid, ph.p_memsz + ph.p_align};
            break;
        }
    }
    return 0;
}

// The C library's accessor of dynamic thread-local storage: it allocates the calling thread's block of a
// module on first use.
struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex*);

// Room for the OpenMP runtime's per-thread settings and the C library's per-thread allocator state.
constexpr std::size_t kRuntimeBytes = 4096;

// Allocates each block and frees it again: the blocks, of the sizes the thread is about to need, are then
// this thread's to take back. False when one could not be had.
bool heap_has_room(const MissingList& missing) noexcept {
    void* held[kMostModules + 1];
    int n = 0;
    bool ok = (held[n] = std::malloc(kRuntimeBytes)) != nullptr;
    n += ok;
    for (int i = 0; ok && i < missing.count; ++i) {
        ok = (held[n] = std::malloc(missing.items[i].bytes)) != nullptr;
        n += ok;
    }
    while (n > 0) std::free(held[--n]);
    return ok;
}

}  // namespace

bool prepare_thread() noexcept {
    if (t_prepared) return true;
    MissingList missing;
    dl_iterate_phdr(&add_missing_tls, &missing);
    if (!heap_has_room(missing)) return false;
    for (int i = 0; i < missing.count; ++i) {
        TlsIndex index{missing.items[i].module, 0};
        __tls_get_addr(&index);
    }
    // Setting the thread's OpenMP thread count gives it settings of its own (allocated once); later
    // settings, such as a SerialSection's, reuse them.
    omp_set_num_threads(omp_get_max_threads());
    t_prepared = true;
    return true;
}

bool forked_child() noexcept { return g_forks.load(std::memory_order_relaxed) != 0; }

bool in_worker() noexcept { return t_in_worker || t_serial_depth > 0; }

SerialSection::SerialSection() : saved_(omp_get_max_threads()) {
    if (!prepare_thread()) throw std::bad_alloc();
    ++t_serial_depth;
    if (saved_ != 1) omp_set_num_threads(1);
}

SerialSection::~SerialSection() {
    --t_serial_depth;
    if (saved_ != 1) omp_set_num_threads(saved_);
}

int max_threads() noexcept {
    if (in_worker()) return 1;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (t_budget > 0 && t_budget_forks == forks) return t_budget;
    // A forked child (a data loader's worker, say) runs on one thread until it sets a budget itself.
    if (forks != 0) return 1;
    const int t = omp_get_max_threads();
    return t < 1 ? 1 : t;
}

void set_max_threads(int n) noexcept {
    t_budget = n < 1 ? 1 : n;
    t_budget_forks = g_forks.load(std::memory_order_relaxed);
}

int threads_for(std::uint64_t work, std::uint64_t grain) noexcept {
    const std::uint64_t by_work = work / (grain < 1 ? 1 : grain);
    if (by_work < 2) return 1;
    const int most = max_threads();
    return by_work < static_cast<std::uint64_t>(most) ? static_cast<int>(by_work) : most;
}

std::uint64_t chunk_for(std::uint64_t items, int threads, std::uint64_t min_chunk) noexcept {
    const std::uint64_t share = items / (kChunksPerThread * static_cast<std::uint64_t>(threads < 1 ? 1 : threads));
    const std::uint64_t chunk = share > min_chunk ? share : min_chunk;
    return chunk < 1 ? 1 : chunk;
}

void run_chunks(std::uint64_t nchunks, int threads, ChunkFn fn, void* ctx) {
    const SerialSection serial;  // the caller's chunks, like the workers', run their loops and BLAS alone
    Pool* const p = threads < 2 || nchunks < 2 || t_in_worker || t_serial_depth > 1 ? nullptr : pool();
    if (!p) {
        for (std::uint64_t c = 0; c < nchunks; ++c) fn(ctx, c, 0);
        return;
    }
    p->run(nchunks, threads, fn, ctx);
}

}  // namespace workpool
