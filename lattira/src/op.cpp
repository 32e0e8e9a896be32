// Storage of one operation: inline addresses and angles, with a shared heap part only where needed.
#include <cstring>
#include <stdexcept>

#include "lattira/types.hpp"

namespace lattira {

namespace {
const std::shared_ptr<Var> kNoVar;
const std::shared_ptr<const DenseBlock> kNoBlock;
constexpr int kMaxQubitsPerOp = 255;

// Freed heap parts of this thread, reused by the next ones (at most kMaxCached blocks of sizeof(OpExt)).
struct ExtCache {
    static constexpr std::size_t kMaxCached = 1024;
    std::vector<void*> blocks;
    ~ExtCache();
};
// Set once the cache is destroyed at thread exit; a plain flag, so it can still be read after that.
thread_local bool t_ext_cache_gone = false;
thread_local ExtCache t_ext_cache;

ExtCache::~ExtCache() {
    t_ext_cache_gone = true;
    for (void* p : blocks) ::operator delete(p);
}
}  // namespace

void* OpExt::operator new(std::size_t size) {
    if (!t_ext_cache_gone && size == sizeof(OpExt)) {
        std::vector<void*>& blocks = t_ext_cache.blocks;
        if (!blocks.empty()) {
            void* p = blocks.back();
            blocks.pop_back();
            return p;
        }
    }
    return ::operator new(size);
}

void OpExt::operator delete(void* p) noexcept {
    if (p && !t_ext_cache_gone) {
        std::vector<void*>& blocks = t_ext_cache.blocks;
        if (blocks.size() < ExtCache::kMaxCached) {
            try {
                blocks.push_back(p);
                return;
            } catch (const std::bad_alloc&) {
                // the block goes back to the allocator instead
            }
        }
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
