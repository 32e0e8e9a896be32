// Random fills and the generator, the thread count, copyTensor, all and any.
#include "bind_util.h"
#include "tarvel/inplace.h"
#include "tarvel/parallel.h"
#include "tarvel/random.h"
#include "workpool/workpool.hpp"

namespace tarvel_bind {

void bind_random(TensorClass& cls, py::module_& ns) {
    cls.def(
           "fill_rand_uniform_withbound_",
           [](Tensor& t, py::handle lo, py::handle hi) {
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
              if (PyFloat_Check(p) || !PyIndex_Check(p))
                  throw tarvel::TypeError("manual_seed: expected an integer seed, got " +
                                          std::string(Py_TYPE(p)->tp_name));
              py::object index = py::reinterpret_steal<py::object>(python_code([p] { return PyNumber_Index(p); }));
              if (!index) throw py::error_already_set();
              const unsigned long long v = PyLong_AsUnsignedLongLongMask(index.ptr());
              if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
              tarvel::manual_seed(v);
          },
          py::arg("seed"))
        .def(
            "set_num_threads",
            [](py::handle n) {
                const std::int64_t k = to_int(n, "set_num_threads");
                if (k < 1 || k > 4096)
                    throw tarvel::ValueError("set_num_threads: n must lie in [1, 4096], got " + std::to_string(k));
                tarvel::set_num_threads(static_cast<int>(k));
            },
            py::arg("n"))
        .def("get_num_threads", [] { return tarvel::get_num_threads(); })
        .def("_large_block_stats",
             // what the cached blocks of tensors (64 KiB and more) hold: in tensors, waiting in the cache, asked of the kernel
             [] {
                 const tarvel::detail::BlockStats s = tarvel::detail::large_block_stats();
                 py::dict d;
                 d["live_bytes"] = s.live_bytes;
                 d["peak_live_bytes"] = s.peak_live_bytes;
                 d["cached_bytes"] = s.cached_bytes;
                 d["fresh_blocks"] = s.fresh_blocks;
                 d["horizon"] = s.horizon;
                 d["idle_limit"] = static_cast<double>(s.idle_limit_ns) * 1e-9;
                 return d;
             })
        .def("release_cached_memory", [] { return tarvel::detail::release_cached_blocks(); },
             "release_cached_memory()\n\n"
             "Gives the memory of freed tensors of 64 KiB and more back to the system at once, and returns how\n"
             "many bytes of address space that was (resident memory falls by the part of it that was written).\n"
             "Freed blocks wait in a cache for the next tensors of their size, so that a loop does not fault in\n"
             "fresh memory at every step; one that waits unused for about a second (longer when the loop's own\n"
             "steps do) goes back by itself. Call this before handing the memory to something else, such as\n"
             "another process, right away. A forked child gives back the cache it inherited when it starts.")
        .def(
            "_call_with_one_blas_thread",
            // numpy's BLAS and LAPACK calls made by fn run on this thread alone; other threads keep their
            // setting, and this thread gets its own back however fn ends
            [](py::function fn) {
                const workpool::SerialSection serial;
                return fn();
            },
            py::arg("fn"))
        .def(
            "copyTensor",
            [](py::handle src, py::handle dst) {
                const Tensor& s = as_tensor(src, "copyTensor");
                Tensor* d = tensor_ptr(dst);
                if (!d) throw tarvel::TypeError("copyTensor: the destination must be a core Tensor");
                gil_free({&s, d}, [&] { tarvel::copyTensor(s, *d); });
            },
            py::arg("src"), py::arg("dst"))
        .def(
            "all",
            [](py::handle t) {
                const Tensor& x = as_tensor(t, "all");
                return gil_free({&x}, [&] { return tarvel::all(x); });
            },
            py::arg("t"))
        .def(
            "any",
            [](py::handle t) {
                const Tensor& x = as_tensor(t, "any");
                return gil_free({&x}, [&] { return tarvel::any(x); });
            },
            py::arg("t"));
}

}  // namespace tarvel_bind
