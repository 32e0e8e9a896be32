#pragma once
// Process-wide objects that a library builds while it is being loaded.
//
// A function-local static is built by the first thread that reaches it, behind a guard the others wait on. A
// fork while some thread is inside that first construction gives the child a guard marked "being built" by a
// thread the child does not have, and the child waits on it for ever the first time it uses the object. An
// object held by a MadeAtLoad is built by the library's static initialisation, before any thread can call into
// the library, so no fork can see it half built; it is never destroyed, since other objects may still use it
// during static destruction.
//
// Use: a namespace-scope `MadeAtLoad<T> g_thing;` (constant-initialised: empty before any initialiser runs) and
// `const bool g_thing_made = g_thing.make();` after it. `get()` builds the object itself only when another
// static initialiser of the same library reaches it first, still during the loading.
namespace workpool {

template <class T>
class MadeAtLoad {
public:
    constexpr MadeAtLoad() noexcept = default;
    MadeAtLoad(const MadeAtLoad&) = delete;
    MadeAtLoad& operator=(const MadeAtLoad&) = delete;

    T& get() {
        if (!object_) object_ = new T;
        return *object_;
    }

    bool make() {
        get();
        return true;
    }

private:
    T* object_ = nullptr;
};

}  // namespace workpool
