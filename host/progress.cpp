/*
 * Draws a single status line that overwrites itself: update stores the count and may draw it,
 * finish draws the last count and ends the line, and both hold lock_ while draw runs.
 */
#include "progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

bool progressWanted(ProgressMode mode) {
    if (mode != ProgressMode::Auto) return mode == ProgressMode::On;
#if defined(_WIN32)
    return _isatty(2) != 0;
#else
    return ::isatty(2) != 0;
#endif
}

Progress::Progress(std::ostream& err, bool enabled, std::string what, uint64_t total, const char* unit,
                   double delaySeconds)
    : err_(err), enabled_(enabled), what_(std::move(what)), total_(total), unit_(unit), delay_(delaySeconds),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    // Stored before the early return below, so finish can show the latest count even when its own
    // redraw was skipped.
    done_ = done;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The first line waits only for delay_; the 200 ms gap applies once something is drawn.
    if (seconds < delay_ || (drawn_ && now - lastDraw_ < std::chrono::milliseconds(200))) return;
    lastDraw_ = now;
    draw(done, seconds);
}

void Progress::draw(uint64_t done, double seconds) {
    char line[200];
    // A total of 0 counts as complete, which avoids dividing by zero.
    const double percent = total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    std::snprintf(line, sizeof line, "%llu of %llu %s (%.0f%%), %.0f %s/s", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total_), unit_, percent,
                  seconds > 0 ? static_cast<double>(done) / seconds : 0.0, unit_);
    // The escape sequence erases what a longer previous line would leave behind.
    err_ << "\r" << what_ << ": " << line << "\x1b[K" << std::flush;
    drawn_ = true;
}

void Progress::finish() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (drawn_) {
        draw(done_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        err_ << "\n" << std::flush;
        drawn_ = false;
    }
    // Makes a later finish, such as the destructor's, do nothing.
    enabled_ = false;
}
