// Fast conversion of Python samples to std::vector<double> for pybind11.
//
// pybind11's standard caster walks every sequence through the iterator
// protocol and converts each item on its own; a NumPy array is walked one
// scalar object at a time. Two shortcuts produce the very same vectors:
// - an exact list or tuple is read by index, and an exact float item is taken
//   as it is; every other item goes through pybind11's own number caster;
// - an exact NumPy array, array.array or memoryview with a C-contiguous 1-D
//   buffer of native doubles is copied at once: iterating it would yield
//   floats (or float subclasses) holding exactly these values.
// Everything else takes the standard caster, so every result and every error
// stays the standard one.
//
// Include this header in every translation unit of a module that converts
// std::vector<double>, before anything converts one: the specialisation must
// be the same everywhere in the module.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvel::samples {

// How many items ahead the float objects are fetched into the cache: a long
// list is bound by memory, and the hardware prefetchers stop at page ends.
inline constexpr Py_ssize_t prefetch_distance = 64;

// Reads an exact list or tuple into `out`. Size and items are read afresh at
// each step, as the list iterator does: an item's __float__ may change a list.
inline bool read_list_or_tuple(PyObject *sequence, bool convert, std::vector<double> &out) {
    out.clear();
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        PyObject *const *items = PySequence_Fast_ITEMS(sequence);
        if (i + prefetch_distance < PySequence_Fast_GET_SIZE(sequence)) {
            __builtin_prefetch(items[i + prefetch_distance]);
        }
        PyObject *item = items[i];
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            continue;
        }
        // The item is held while its conversion may run Python code.
        pybind11::detail::make_caster<double> number;
        if (!number.load(pybind11::reinterpret_borrow<pybind11::object>(item), convert)) {
            return false;
        }
        out.push_back(static_cast<double>(number));
    }
    return true;
}

// Exporters whose iteration yields exactly the items of their buffer; a
// subclass may iterate differently, so only the exact types qualify.
inline bool iterates_as_its_buffer(PyObject *object) {
    if (PyMemoryView_Check(object)) { // memoryview has no subclasses
        return true;
    }
    const char *type_name = Py_TYPE(object)->tp_name;
    return std::strcmp(type_name, "numpy.ndarray") == 0 ||
           std::strcmp(type_name, "array.array") == 0;
}

// Copies a C-contiguous 1-D buffer of native doubles into `out`. False, with
// no Python error pending, for anything else.
inline bool copy_double_buffer(PyObject *object, std::vector<double> &out) {
    if (!iterates_as_its_buffer(object)) {
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // Strided or released: the standard caster deals with it as it always did.
        PyErr_Clear();
        return false;
    }
    const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> release(&view, &PyBuffer_Release);
    if (view.ndim != 1 || view.itemsize != sizeof(double) || view.format == nullptr ||
        std::strcmp(view.format, "d") != 0) {
        return false;
    }
    // memcpy, not a double range: the buffer need not be aligned.
    out.resize(static_cast<std::size_t>(view.shape[0]));
    if (!out.empty()) {
        std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
    }
    return true;
}

} // namespace quorvel::samples

namespace pybind11::detail {

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    bool load(handle src, bool convert) {
        PyObject *object = src.ptr();
        if (object == nullptr) {
            return false;
        }
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            return quorvel::samples::read_list_or_tuple(object, convert, value);
        }
        return quorvel::samples::copy_double_buffer(object, value) ||
               list_caster::load(src, convert);
    }
};

} // namespace pybind11::detail
