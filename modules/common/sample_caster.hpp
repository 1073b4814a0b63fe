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
// A function that only reads its samples takes a SampleSpan instead: such a
// buffer is then read where it lies, held until the call returns, and nothing
// is copied. Should a later argument's conversion run Python code, which may
// write to that buffer, the samples are copied first: the call sees what the
// standard conversion, which converts the arguments one after another, saw.
//
// Include this header in every translation unit of a module that converts
// std::vector<double>, before anything converts one: the specialisation must
// be the same everywhere in the module.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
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

// Samples that a function only reads: a double buffer in place, anything else
// converted into a vector of its own.
class SampleSpan {
  public:
    SampleSpan() = default;
    // Registered by address while it reads a buffer in place.
    SampleSpan(const SampleSpan &) = delete;
    SampleSpan &operator=(const SampleSpan &) = delete;
    ~SampleSpan();

    bool load(pybind11::handle source, bool convert);

    std::span<const double> values() const { return values_; }

    // From here on, the samples are a copy of their own and the buffer is free.
    void copy_out_of_buffer();

  private:
    void clear();

    BufferExport buffer_;
    std::vector<double> owned_;
    std::span<const double> values_;
    bool in_place_ = false; // and so in spans_in_place
};

// The spans that read a buffer in place for the conversions running on this
// thread (nested calls included: Python code converted here may call again).
inline thread_local std::vector<SampleSpan *> spans_in_place;

// Called before a conversion runs Python code: that code may write to the
// buffers read in place, or resize them, as it could with copied samples.
inline void copy_spans_in_place() {
    for (SampleSpan *span : spans_in_place) {
        span->copy_out_of_buffer();
    }
    spans_in_place.clear();
}

// Items whose conversion to a double runs no Python code.
inline bool converts_natively(PyObject *item) {
    return PyLong_CheckExact(item) || PyBool_Check(item);
}

// Appends an item that is no exact float by pybind11's own number caster. Kept
// out of line: the loop over exact floats stays tight.
[[gnu::noinline]] inline bool append_converted(PyObject *item, bool convert,
                                               std::vector<double> &out) {
    if (!converts_natively(item)) {
        copy_spans_in_place();
    }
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
        if (quorvel::samples::copy_double_buffer(object, value)) {
            return true;
        }
        // Iteration, len() and the items' conversions may all run Python code.
        quorvel::samples::copy_spans_in_place();
        return list_caster::load(src, convert);
    }
};

} // namespace pybind11::detail

namespace quorvel::samples {

inline SampleSpan::~SampleSpan() {
    if (in_place_) {
        std::erase(spans_in_place, this);
    }
}

inline void SampleSpan::clear() {
    if (in_place_) {
        std::erase(spans_in_place, this);
        in_place_ = false;
    }
    buffer_.release();
    owned_.clear();
    values_ = {};
}

inline bool SampleSpan::load(pybind11::handle source, bool convert) {
    clear(); // a second attempt, as overload resolution may make
    if (source && export_doubles(source.ptr(), buffer_)) {
        const Py_buffer &view = buffer_.view();
        if (aligned_for_doubles(view)) {
            values_ = {static_cast<const double *>(view.buf), item_count(view)};
            spans_in_place.push_back(this);
            in_place_ = true;
            return true;
        }
        copy_doubles(view, owned_);
        buffer_.release();
        values_ = owned_;
        return true;
    }
    pybind11::detail::make_caster<std::vector<double>> samples;
    if (!samples.load(source, convert)) {
        return false;
    }
    owned_ = pybind11::detail::cast_op<std::vector<double> &&>(std::move(samples));
    values_ = owned_;
    return true;
}

inline void SampleSpan::copy_out_of_buffer() {
    owned_.assign(values_.begin(), values_.end());
    values_ = owned_;
    buffer_.release();
    in_place_ = false;
}

} // namespace quorvel::samples

namespace pybind11::detail {

// Shown under the name of the vector it stands for: signatures stay the same.
template <>
struct type_caster<quorvel::samples::SampleSpan> {
    static constexpr auto name = make_caster<std::vector<double>>::name;

    bool load(handle src, bool convert) { return samples.load(src, convert); }

    template <typename>
    using cast_op_type = const quorvel::samples::SampleSpan &;
    operator const quorvel::samples::SampleSpan &() const { return samples; }

  private:
    quorvel::samples::SampleSpan samples;
};

} // namespace pybind11::detail
