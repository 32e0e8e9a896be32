#pragma once
// Python can make an instance of a bound class with `cls.__new__(cls)` and never run `__init__`; the C++
// value behind it is then unset memory that any method would read. After a module has bound its
// classes, every class whose instances come from pybind11's own allocator refuses that form (calling the
// class still works, because construction uses the type's allocation slot, not the class attribute).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace bindings_common {

inline void collect_bound_types(pybind11::handle scope, std::vector<PyTypeObject*>& out) {
    const auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    for (const auto& item : pybind11::reinterpret_borrow<pybind11::dict>(scope.attr("__dict__"))) {
        PyObject* obj = item.second.ptr();
        if (PyModule_Check(obj) && obj != scope.ptr()) {
            collect_bound_types(item.second, out);
            continue;
        }
        if (!PyType_Check(obj)) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(obj);
        // Types with an allocator of their own (one that builds a valid value) keep it.
        if (type != base && PyType_IsSubtype(type, const_cast<PyTypeObject*>(base)) && type->tp_new == base->tp_new)
            out.push_back(type);
    }
}

inline void refuse_bare_new(pybind11::module_& module) {
    std::vector<PyTypeObject*> types;
    collect_bound_types(module, types);
    std::vector<std::pair<PyTypeObject*, newfunc>> slots;
    for (PyTypeObject* type : types) slots.emplace_back(type, type->tp_new);
    for (const auto& [type, original] : slots) {
        const std::string name = type->tp_name;
        // A Python subclass is allocated as before: its construction reaches this function through the slot.
        auto guarded_new = [type = type, original = original, name](pybind11::args args, pybind11::kwargs) {
            if (args.empty() || !PyType_Check(args[0].ptr()))
                throw pybind11::type_error(name + ".__new__ needs a type");
            auto* target = reinterpret_cast<PyTypeObject*>(args[0].ptr());
            if (target == type || !PyType_IsSubtype(target, type))
                throw pybind11::type_error(name + " objects are made by calling the class");
            PyObject* made = original(target, pybind11::tuple().ptr(), nullptr);
            if (!made) throw pybind11::error_already_set();
            return pybind11::reinterpret_steal<pybind11::object>(made);
        };
        pybind11::setattr(reinterpret_cast<PyObject*>(type), "__new__",
                          pybind11::staticmethod(pybind11::cpp_function(guarded_new, pybind11::name("__new__"))));
    }
    // Setting the attribute rewired the allocation slots; construction keeps pybind11's allocator.
    for (const auto& [type, original] : slots) {
        type->tp_new = original;
        PyType_Modified(type);
    }
}

}  // namespace bindings_common
