// Threads the host starts only to save time: where the system cannot start
// one, the work is done without it.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

// A thread running f, or an empty one (not joinable) when none can be
// started.
template <typename F>
std::thread threadIfPossible(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        return std::thread();
    }
}
