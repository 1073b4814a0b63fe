// Waits of the op libraries: the interpreter lock is let go while the thread
// only waits, so other threads run on, and a signal (Ctrl-C) ends the wait.
#pragma once

#include "file_watch.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorvel::ops {

// Raises the pending signal's exception (KeyboardInterrupt) as Python would.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

// A pause between tries for a file that another holder has; called with the
// GIL. Whether a close of the file was seen (FileWatch::pause).
inline bool pause_without_gil(const files::FileWatch &watch, files::Clock::duration limit) {
    bool closed = false;
    {
        const pybind11::gil_scoped_release released;
        closed = watch.pause(limit);
    }
    check_signals();
    return closed;
}

// Takes `mutex`, waiting for it without the GIL, until the deadline (a
// deadline now means one try); called with the GIL. Not owned past it.
inline std::unique_lock<std::timed_mutex> lock_without_gil(std::timed_mutex &mutex,
                                                           const files::Deadline &deadline) {
    constexpr auto slice = std::chrono::milliseconds(50);
    std::unique_lock lock(mutex, std::try_to_lock);
    while (!lock) {
        const files::Clock::time_point now = files::Clock::now();
        if (deadline && now >= *deadline) {
            break;
        }
        {
            const pybind11::gil_scoped_release released;
            static_cast<void>(lock.try_lock_for(
                deadline ? std::min<files::Clock::duration>(slice, *deadline - now) : slice));
        }
        if (!lock) {
            check_signals();
        }
    }
    return lock;
}

} // namespace quorvel::ops
