// Storage of one operation: inline addresses and angles, with a shared heap part only where needed.
#include <pthread.h>

#include <cstring>
#include <stdexcept>

#include "lattira/types.hpp"
#include "workpool/made_at_load.hpp"

namespace lattira {

namespace {
const std::shared_ptr<Var> kNoVar;
const std::shared_ptr<const DenseBlock> kNoBlock;
constexpr int kMaxQubitsPerOp = 255;

// Freed heap parts of this thread, reused by the next ones: a list threaded through the blocks themselves,
// at most kMaxCached long. Plain data in the static thread-local block, so a thread's first use needs no
// heap (a thread_local with a destructor is registered with the C library on first use, and the C library
// ends the process when that finds no heap); a key's destructor gives the blocks back when the thread ends.
struct ExtCache {
    static constexpr std::size_t kMaxCached = 1024;
    void* head;
    std::size_t count;
    bool registered;  // the key's destructor will run for this thread
    bool gone;        // the thread is ending: blocks go straight back to the allocator
};
__attribute__((tls_model("initial-exec"))) thread_local ExtCache t_ext_cache{};

void* next_of(void* block) noexcept {
    void* next;
    std::memcpy(&next, block, sizeof next);
    return next;
}

void free_ext_cache(void* data) noexcept {
    auto* cache = static_cast<ExtCache*>(data);
    cache->gone = true;
    while (void* p = cache->head) {
        cache->head = next_of(p);
        ::operator delete(p);
    }
    cache->count = 0;
}

// The key whose destructor empties a thread's cache; nullptr when the process has no key left.
struct ExtCacheKey {
    pthread_key_t key{};
    const bool made = pthread_key_create(&key, &free_ext_cache) == 0;
};
workpool::MadeAtLoad<ExtCacheKey> g_ext_cache_key;
const bool g_ext_cache_key_made = g_ext_cache_key.make();

const pthread_key_t* ext_cache_key() noexcept {
    const ExtCacheKey& k = g_ext_cache_key.get();
    return k.made ? &k.key : nullptr;
}

// True when this thread may keep freed blocks: its cache will be emptied when it ends.
bool may_keep(ExtCache& cache) noexcept {
    if (cache.registered) return !cache.gone;
    if (cache.gone) return false;
    const pthread_key_t* key = ext_cache_key();
    cache.registered = key && pthread_setspecific(*key, &cache) == 0;
    return cache.registered;
}
}  // namespace

static_assert(sizeof(OpExt) >= sizeof(void*), "a cached block holds the link to the next");

void* OpExt::operator new(std::size_t size) {
    ExtCache& cache = t_ext_cache;
    if (size == sizeof(OpExt) && cache.head && !cache.gone) {
        void* p = cache.head;
        cache.head = next_of(p);
        --cache.count;
        return p;
    }
    return ::operator new(size);
}

void OpExt::operator delete(void* p) noexcept {
    ExtCache& cache = t_ext_cache;
    if (p && cache.count < ExtCache::kMaxCached && may_keep(cache)) {
        std::memcpy(p, &cache.head, sizeof cache.head);
        cache.head = p;
        ++cache.count;
        return;
    }
    ::operator delete(p);
}

void Op::copy_fields(const Op& o) noexcept {
    machine_ = o.machine_;
    gen_ = o.gen_;
    kind = o.kind;
    flags_ = o.flags_;
    nt_ = o.nt_;
    nc_ = o.nc_;
    std::memcpy(&u_, &o.u_, sizeof u_);
}

Op& Op::operator=(const Op& o) noexcept {
    if (this == &o) return *this;
    if (const OpExt* e = o.ext()) e->refs.fetch_add(1, std::memory_order_relaxed);
    drop_ext();
    copy_fields(o);
    return *this;
}

Op& Op::operator=(Op&& o) noexcept {
    if (this == &o) return *this;
    drop_ext();
    copy_fields(o);
    o.flags_ &= static_cast<std::uint8_t>(~kExt);
    o.u_.s = {};
    return *this;
}

void Op::drop_ext() noexcept {
    if (!(flags_ & kExt)) return;
    OpExt* e = u_.x.ext;
    flags_ &= static_cast<std::uint8_t>(~kExt);
    u_.x.ext = nullptr;
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

OpExt& Op::own_ext() {
    if (flags_ & kExt) {
        OpExt* e = u_.x.ext;
        if (e->refs.load(std::memory_order_acquire) == 1) return *e;
        auto* copy = new OpExt;
        copy->params = e->params;
        copy->block = e->block;
        copy->qubits = e->qubits;
        copy->spilled = e->spilled;
        drop_ext();
        u_.x.ext = copy;
        flags_ |= kExt;
        return *copy;
    }
    // The inline angles move to the heap part; the first six addresses stay where they are.
    auto* e = new OpExt;
    for (int i = 0; i < 3; ++i) e->params[static_cast<std::size_t>(i)].value = u_.s.p[i];
    u_.x.ext = e;
    for (int i = kInline; i < kInlineExt; ++i) u_.x.a[i] = 0;
    flags_ |= kExt;
    return *e;
}

const std::shared_ptr<Var>& Op::var(int i) const {
    if (const OpExt* e = ext()) return e->params[static_cast<std::size_t>(i)].var;
    return kNoVar;
}

const std::shared_ptr<const DenseBlock>& Op::block_ptr() const {
    if (const OpExt* e = ext()) return e->block;
    return kNoBlock;
}

bool Op::fits_inline(const QubitRef& q) const {
    const int count = nt_ + nc_;
    if (const OpExt* e = ext()) {
        if (e->spilled) return false;
        if (count >= kInlineExt) return false;
    }
    if (count == 0) return true;
    return q.machine == machine_ && q.gen == gen_;
}

void Op::push_qubit(const QubitRef& q) {
    const int count = nt_ + nc_;
    if (count >= kMaxQubitsPerOp) throw std::invalid_argument("an operation acts on at most 255 qubits");
    if (count == 0 && !(ext() && ext()->spilled)) {
        machine_ = q.machine;
        gen_ = q.gen;
    }
    if (fits_inline(q)) {
        if (!ext() && count >= kInline) {
            own_ext();  // ten addresses fit beside the heap part
        }
        (ext() ? u_.x.a : u_.s.a)[count] = q.addr;
        return;
    }
    // Spill: every handle in full on the heap.
    const bool was_spilled = ext() && ext()->spilled;
    std::vector<QubitRef> all;
    if (!was_spilled) {
        all.reserve(static_cast<std::size_t>(count) + 1);
        for (int i = 0; i < count; ++i) all.push_back(qubit(i));
    }
    OpExt& e = own_ext();
    if (!was_spilled) {
        e.qubits = std::move(all);
        e.spilled = true;
    }
    e.qubits.push_back(q);
}

void Op::add_target(const QubitRef& q) {
    if (nc_ != 0) throw std::logic_error("targets are added before controls");
    push_qubit(q);
    ++nt_;
}

void Op::add_control(const QubitRef& q) {
    push_qubit(q);
    ++nc_;
}

void Op::set_params(std::array<Param, 3> p, int n) {
    bool any_var = false;
    for (int i = 0; i < n; ++i) any_var = any_var || p[static_cast<std::size_t>(i)].var != nullptr;
    if (any_var || ext()) {
        OpExt& e = own_ext();
        for (int i = 0; i < 3; ++i) e.params[static_cast<std::size_t>(i)] = i < n ? std::move(p[static_cast<std::size_t>(i)]) : Param{};
        return;
    }
    for (int i = 0; i < 3; ++i) u_.s.p[i] = i < n ? p[static_cast<std::size_t>(i)].value : 0.0;
}

void Op::set_block(std::shared_ptr<const DenseBlock> b) { own_ext().block = std::move(b); }

void Op::set_cbit(const CBitRef& c) {
    if (nt_ != 1 || nc_ != 0 || ext() || c.machine != machine_ || c.gen != gen_)
        throw std::invalid_argument("a measurement pairs one qubit with a bit of the same machine and boot");
    u_.s.a[5] = c.addr;
    u_.s.a[4] = c.bgen;
}

void Op::bind_values() {
    const OpExt* e = ext();
    if (!e) return;
    bool any_var = false;
    for (const auto& p : e->params) any_var = any_var || p.var != nullptr;
    if (!any_var) return;
    std::array<Param, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) values[i].value = e->params[i].get();
    if (!e->block && !e->spilled && nt_ + nc_ <= kInline) {
        drop_ext();
        for (int i = 0; i < 3; ++i) u_.s.p[i] = values[static_cast<std::size_t>(i)].value;
        return;
    }
    own_ext().params = values;
}

}  // namespace lattira
