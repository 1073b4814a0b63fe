// Fast conversion of Python samples for pybind11.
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
// The shortcuts serve parameters of their own types, shown under the name of
// std::vector<double>: SampleVector for samples a function keeps, SampleSpan
// for samples it only reads (such a buffer is then read where it lies, held
// until the call returns, and nothing is copied). std::vector<double> itself
// keeps pybind11's standard caster.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::samples {

// How many items ahead the float objects are fetched into the cache: a long
// list is bound by memory, and the hardware prefetchers stop at page ends.
inline constexpr Py_ssize_t prefetch_distance = 64;

// One export of an object's buffer, released when this goes.
class BufferExport {
  public:
    BufferExport() = default;
    BufferExport(const BufferExport &) = delete;
    BufferExport &operator=(const BufferExport &) = delete;
    ~BufferExport() { release(); }

    // A C-contiguous export with its format. False, with no Python error
    // pending, when the object refuses (strided, released).
    bool acquire(PyObject *object) {
        release();
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
        if (!held_) {
            PyErr_Clear();
        }
        return held_;
    }

    void release() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    const Py_buffer &view() const { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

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

// "d" in native byte order, with or without native alignment (NumPy marks an
// unaligned array "=d").
inline bool is_native_double_format(const char *format) {
    if (format == nullptr) {
        return false;
    }
    const char native_order = std::endian::native == std::endian::little ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == native_order) {
        ++format;
    }
    return std::strcmp(format, "d") == 0;
}

// Exports the buffer of `object` when it is a C-contiguous 1-D buffer of
// native doubles that iteration would yield item for item. False, with no
// Python error pending and nothing held, for anything else.
inline bool export_doubles(PyObject *object, BufferExport &exported) {
    if (!iterates_as_its_buffer(object) || !exported.acquire(object)) {
        return false;
    }
    const Py_buffer &view = exported.view();
    if (view.ndim == 1 && view.itemsize == sizeof(double) && is_native_double_format(view.format)) {
        return true;
    }
    exported.release();
    return false;
}

inline std::size_t item_count(const Py_buffer &view) {
    return static_cast<std::size_t>(view.shape[0]);
}

inline bool aligned_for_doubles(const Py_buffer &view) {
    return reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

// memcpy, not a double range: the buffer need not be aligned.
inline void copy_doubles(const Py_buffer &view, std::vector<double> &out) {
    out.resize(item_count(view));
    if (!out.empty()) {
        std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
    }
}

// Appends an item that is no exact float by pybind11's own number caster. Kept
// out of line: the loop over exact floats stays tight.
[[gnu::noinline]] inline bool append_converted(PyObject *item, bool convert,
                                               std::vector<double> &out) {
    // The item is held while its conversion may run Python code.
    pybind11::detail::make_caster<double> number;
    if (!number.load(pybind11::reinterpret_borrow<pybind11::object>(item), convert)) {
        return false;
    }
    out.push_back(static_cast<double>(number));
    return true;
}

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
        } else if (!append_converted(item, convert, out)) {
            return false;
        }
    }
    return true;
}

// Calls `visit` with each item of an exact list or tuple, where it lies and in
// index order, while the items are exact floats. False at the first other item
// (or for any other object), having run no Python code: the caller then
// converts the samples from the start.
template <typename Visit>
bool visit_exact_floats(PyObject *object, Visit &&visit) {
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
    PyObject *const *items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count) {
            __builtin_prefetch(items[i + prefetch_distance]);
        }
        if (!PyFloat_CheckExact(items[i])) {
            return false;
        }
        visit(PyFloat_AS_DOUBLE(items[i]));
    }
    return true;
}

// Copies a C-contiguous 1-D buffer of native doubles into `out`. False, with
// no Python error pending, for anything else.
inline bool copy_double_buffer(PyObject *object, std::vector<double> &out) {
    BufferExport exported;
    if (!export_doubles(object, exported)) {
        return false;
    }
    copy_doubles(exported.view(), out);
    return true;
}

// The samples `source` converts to by pybind11's standard conversion to
// std::vector<double>, taking the shortcuts where they apply.
inline bool load_samples(pybind11::handle source, bool convert, std::vector<double> &out) {
    PyObject *object = source.ptr();
    if (object == nullptr) {
        return false;
    }
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        return read_list_or_tuple(object, convert, out);
    }
    if (copy_double_buffer(object, out)) {
        return true;
    }
    pybind11::detail::make_caster<std::vector<double>> standard;
    if (!standard.load(source, convert)) {
        return false;
    }
    out = pybind11::detail::cast_op<std::vector<double> &&>(std::move(standard));
    return true;
}

// Samples converted into a vector of their own.
struct SampleVector {
    std::vector<double> values;
};

// Samples that a function only reads: a double buffer in place, anything else
// converted into a vector of its own.
class SampleSpan {
  public:
    SampleSpan() = default;
    SampleSpan(const SampleSpan &) = delete;
    SampleSpan &operator=(const SampleSpan &) = delete;

    bool load(pybind11::handle source, bool convert) {
        buffer_.release(); // a second attempt, as overload resolution may make
        owned_.clear();
        values_ = {};
        if (source && export_doubles(source.ptr(), buffer_)) {
            const Py_buffer &view = buffer_.view();
            if (aligned_for_doubles(view)) {
                values_ = {static_cast<const double *>(view.buf), item_count(view)};
                return true;
            }
            copy_doubles(view, owned_);
            buffer_.release();
            values_ = owned_;
            return true;
        }
        if (!load_samples(source, convert, owned_)) {
            return false;
        }
        values_ = owned_;
        return true;
    }

    std::span<const double> values() const { return values_; }

    // From here on, the samples are a copy of their own and the buffer is free:
    // Python code may now write to it without changing them.
    void copy_out_of_buffer() {
        if (values_.data() != owned_.data()) {
            owned_.assign(values_.begin(), values_.end());
            values_ = owned_;
            buffer_.release();
        }
    }

  private:
    BufferExport buffer_;
    std::vector<double> owned_;
    std::span<const double> values_;
};

} // namespace quorvel::samples

namespace pybind11::detail {

// Both are shown under the name of the vector they stand for: signatures stay
// the same.
template <>
struct type_caster<quorvel::samples::SampleVector> {
    static constexpr auto name = make_caster<std::vector<double>>::name;

    bool load(handle src, bool convert) {
        return quorvel::samples::load_samples(src, convert, samples.values);
    }

    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;
    operator quorvel::samples::SampleVector *() { return &samples; }
    operator quorvel::samples::SampleVector &() { return samples; }
    operator quorvel::samples::SampleVector &&() && { return std::move(samples); }

  private:
    quorvel::samples::SampleVector samples;
};

template <>
struct type_caster<quorvel::samples::SampleSpan> {
    static constexpr auto name = make_caster<std::vector<double>>::name;

    bool load(handle src, bool convert) { return samples.load(src, convert); }

    template <typename>
    using cast_op_type = quorvel::samples::SampleSpan &;
    operator quorvel::samples::SampleSpan &() { return samples; }

  private:
    quorvel::samples::SampleSpan samples;
};

} // namespace pybind11::detail
