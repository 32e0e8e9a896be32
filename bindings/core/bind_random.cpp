// Random fills and the generator, the thread count, copyTensor, all and any.
#include "bind_util.h"
#include "tarvel/inplace.h"
#include "tarvel/parallel.h"
#include "tarvel/random.h"
#include "workpool/workpool.hpp"

namespace tarvel_bind {

// Adds the random fills as methods of the tensor class and the rest as module functions. The fills
// convert their bounds to doubles first and then write the tensor inside gil_free, drawing from
// the generator that manual_seed sets. Thread count and block cache are settings of the core,
// reached through short wrappers that check or repackage values. copyTensor, all and any follow
// the fills: check the tensors, then run the core routine inside gil_free.
void bind_random(TensorClass& cls, py::module_& ns) {
    cls.def(
           "fill_rand_uniform_withbound_",
           [](Tensor& t, py::handle lo, py::handle hi) {
               // The bounds arrive as plain handles so that to_real does the conversion and its
               // error can name this method. It must happen before gil_free, since it reads Python
               // objects.
               const double a = to_real(lo, "fill_rand_uniform_withbound_"), b = to_real(hi, "fill_rand_uniform_withbound_");
               gil_free({&t}, [&] { tarvel::fill_rand_uniform_withbound_(t, a, b); });
           },
           py::arg("lo"), py::arg("hi"))
        .def(
            "fill_rand_uniform_",
            [](Tensor& t, py::handle v) {
                const double x = to_real(v, "fill_rand_uniform_");
                gil_free({&t}, [&] { tarvel::fill_rand_uniform_(t, x); });
            },
            py::arg("v") = 1)
        .def(
            "fill_rand_signed_uniform_",
            [](Tensor& t, py::handle v) {
                const double x = to_real(v, "fill_rand_signed_uniform_");
                gil_free({&t}, [&] { tarvel::fill_rand_signed_uniform_(t, x); });
            },
            py::arg("v") = 1)
        .def(
            "fill_rand_normal_",
            [](Tensor& t, py::handle m, py::handle s, py::handle /*fast_math*/) {
                const double mean = to_real(m, "fill_rand_normal_"), dev = to_real(s, "fill_rand_normal_");
                gil_free({&t}, [&] { tarvel::fill_rand_normal_(t, mean, dev); });
            },
            py::arg("m") = 0, py::arg("s") = 1, py::arg("fast_math") = true)
        .def(
            "fill_rand_binary_",
            [](Tensor& t, py::handle v) {
                const double x = to_real(v, "fill_rand_binary_");
                gil_free({&t}, [&] { tarvel::fill_rand_binary_(t, x); });
            },
            py::arg("v") = 0.5);

    ns.def(
          "manual_seed",
          [](py::handle seed) {
              PyObject* p = seed.ptr();
              // Anything with __index__ is accepted, so numpy integers work and a str does not. A
              // plain float has no __index__ anyway; the separate test also refuses a float
              // subclass that defines one.
              if (PyFloat_Check(p) || !PyIndex_Check(p))
                  throw tarvel::TypeError("manual_seed: expected an integer seed, got " +
                                          std::string(Py_TYPE(p)->tp_name));
              // __index__ may run Python code of the caller, hence the python_code wrapper. The
              // call returns a new reference, which reinterpret_steal takes over without counting
              // it again; null means that an exception is already set.
              py::object index = py::reinterpret_steal<py::object>(python_code([p] { return PyNumber_Index(p); }));
              if (!index) throw py::error_already_set();
              // The mask variant wraps instead of raising on overflow: -1 becomes 2**64 - 1, and
              // 2**64 + 5 becomes 5.
              const unsigned long long v = PyLong_AsUnsignedLongLongMask(index.ptr());
              // All bits set is both the error value and the proper result for a seed of -1, so
              // only PyErr_Occurred can tell the two apart.
              if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
              tarvel::manual_seed(v);
          },
          py::arg("seed"),
          "Seeds the core's random generator, one for the whole process and all its threads. It draws every\n"
          "random fill of the core: the fill_rand_* methods of tensors, randu and randn of pytarvel.tensor, and\n"
          "through them the starting biases of Linear and the convolutions, the weights of RNN, LSTM and GRU and\n"
          "Glimrand's start vectors. It seeds neither numpy's generator (np.random.seed: the weight initialisers\n"
          "such as he_uniform, Dropout's masks, the quantum layers' weights) nor the simulator's\n"
          "(pylattira.set_seed: shots and collapses); a run repeats only when all three are seeded.\n\n"
          "seed is an integer, taken modulo 2**64 (a float is refused with TypeError). A fill's values follow from\n"
          "the seed alone, whatever the thread count. A child made by fork() goes on from a copy of its parent's\n"
          "generator: children draw the same values until each is seeded on its own.")
        .def(
            "set_num_threads",
            [](py::handle n) {
                const std::int64_t k = to_int(n, "set_num_threads");
                // Tested on the 64-bit value, before the cast to int below: 2**32 + 1 could
                // otherwise shrink to 1 and pass. Both ends are allowed, so 1 and 4096 are
                // accepted while 0 and 4097 are refused.
                if (k < 1 || k > 4096)
                    throw tarvel::ValueError("set_num_threads: n must lie in [1, 4096], got " + std::to_string(k));
                tarvel::set_num_threads(static_cast<int>(k));
            },
            py::arg("n"),
            "Sets how many threads the core's operations called from this thread may use. The count is per thread:\n"
            "other threads keep theirs, and a thread that never set one uses OMP_NUM_THREADS, else OpenMP's default\n"
            "(the CPUs the process started on). n is an integer in [1, 4096] (else ValueError); above the BLAS\n"
            "library's limit (64) it is that limit. The count is kept as asked, and each operation runs on at most\n"
            "the CPUs the process may use when it runs (its affinity and CPU quota): get_num_threads() says what\n"
            "that is now. The thread's OpenMP count is set too, which numpy's products on this thread follow when\n"
            "numpy uses the same BLAS library. Results do not depend on the count.\n\n"
            "A child made by fork() runs on one thread, whatever its parent set, until it calls set_num_threads\n"
            "itself (in each of its threads that computes).")
        .def("get_num_threads", [] { return tarvel::get_num_threads(); },
             "How many threads an operation called from this thread may use now: the thread's count\n"
             "(set_num_threads; else OMP_NUM_THREADS or OpenMP's default; 1 in a forked child until it sets one)\n"
             "bounded by the CPUs the process may use now (its affinity and cgroup CPU quota).")
        .def("_large_block_stats",
             // what the cached blocks of tensors (64 KiB and more) hold: in tensors, waiting in the cache, asked of the kernel
             [] {
                 // Taken once, so that all the entries below come from the same snapshot.
                 const tarvel::detail::BlockStats s = tarvel::detail::large_block_stats();
                 py::dict d;
                 d["live_bytes"] = s.live_bytes;
                 d["peak_live_bytes"] = s.peak_live_bytes;
                 d["cached_bytes"] = s.cached_bytes;
                 d["fresh_blocks"] = s.fresh_blocks;
                 d["horizon"] = s.horizon;
                 // Nanoseconds become seconds here: 1500000000 is reported as 1.5.
                 d["idle_limit"] = static_cast<double>(s.idle_limit_ns) * 1e-9;
                 return d;
             })
        .def("release_cached_memory", [] { return tarvel::detail::release_cached_blocks(); },
             py::call_guard<py::gil_scoped_release>(),  // the heap's walk takes milliseconds
             "release_cached_memory()\n\n"
             "Gives the memory of freed tensors of 64 KiB and more back to the system at once, and returns how\n"
             "many bytes of address space that was (resident memory falls by the part of it that was written).\n"
             "The free memory of the C library's heap, where smaller tensors live, goes back too (not counted).\n"
             "Freed blocks wait in a cache for the next tensors of their size, so that a loop does not fault in\n"
             "fresh memory at every step; one that waits unused for about a second (longer when the loop's own\n"
             "steps do) goes back by itself, and the heap's once the process has been quiet that long. Call\n"
             "this before handing the memory to something else, such as another process, right away. A forked\n"
             "child gives back the cache it inherited when it starts.")
        .def(
            "_call_with_one_blas_thread",
            // numpy's BLAS and LAPACK calls made by fn run on this thread alone; other threads keep their
            // setting, and this thread gets its own back however fn ends
            [](py::function fn) {
                // The section lasts as long as this object. It needs a name, because an unnamed
                // temporary would end before fn is called; as a local it is destroyed after fn has
                // returned, and also when fn throws. The GIL stays held, since fn is Python code.
                const workpool::SerialSection serial;
                return fn();
            },
            py::arg("fn"))
        .def(
            "copyTensor",
            [](py::handle src, py::handle dst) {
                const Tensor& s = as_tensor(src, "copyTensor");
                // tensor_ptr gives null for an object that is no core Tensor, which the next line
                // turns into a TypeError. The destination has to be a real Tensor, because a
                // converted temporary would take the copy and be lost to the caller.
                Tensor* d = tensor_ptr(dst);
                if (!d) throw tarvel::TypeError("copyTensor: the destination must be a core Tensor");
                // d is listed beside the source, as the copy writes to it while the GIL is
                // released.
                gil_free({&s, d}, [&] { tarvel::copyTensor(s, *d); });
            },
            py::arg("src"), py::arg("dst"))
        .def(
            "all",
            [](py::handle t) {
                const Tensor& x = as_tensor(t, "all");
                // The lambda returns a plain C++ value; pybind11 turns it into a Python object
                // only after gil_free has returned, when the GIL is held again.
                return gil_free({&x}, [&] { return tarvel::all(x); });
            },
            py::arg("t"))
        .def(
            "any",
            [](py::handle t) {
                const Tensor& x = as_tensor(t, "any");
                // Same pattern as all: the tensor is checked first, and the result is converted
                // after the GIL is back.
                return gil_free({&x}, [&] { return tarvel::any(x); });
            },
            py::arg("t"));
}

}  // namespace tarvel_bind
