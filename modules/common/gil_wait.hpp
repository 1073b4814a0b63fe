// Waits of the op libraries: the interpreter lock is let go while the thread
// only waits, so other threads run on, and a signal (Ctrl-C) ends the wait.
#pragma once

#include "lock_wait.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <mutex>

namespace quorvel::ops {

// Raises the pending signal's exception (KeyboardInterrupt) as Python would.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

// A pause between tries for a file that another holder has; called with the GIL.
inline void pause_without_gil(const files::FileWatch &watch, files::Clock::duration limit) {
    {
        const pybind11::gil_scoped_release released;
        watch.pause(limit);
    }
    check_signals();
}

// Takes `mutex`, waiting for it without the GIL; called with the GIL.
inline std::unique_lock<std::timed_mutex> lock_without_gil(std::timed_mutex &mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    while (!lock) {
        {
            const pybind11::gil_scoped_release released;
            static_cast<void>(lock.try_lock_for(std::chrono::milliseconds(50)));
        }
        if (!lock) {
            check_signals();
        }
    }
    return lock;
}

} // namespace quorvel::ops
