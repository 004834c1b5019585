// Progress on stderr for work that runs longer than about a second: done
// of total and the rate, redrawn on one line at most five times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

enum class ProgressMode { Auto, On, Off };

// Whether progress is shown: On always, Off never, Auto when stderr is a
// terminal.
bool progressWanted(ProgressMode mode);

class Progress {
public:
    // `what` leads the line ("load x.psd"); `unit` names what is counted
    // ("rows", "files"). Nothing is drawn before `delaySeconds` have passed,
    // so that short work stays silent.
    Progress(std::ostream& err, bool enabled, std::string what, uint64_t total, const char* unit,
             double delaySeconds = 1.0);
    ~Progress();
    void update(uint64_t done);
    // Ends the line if one was drawn.
    void finish();

private:
    void draw(uint64_t done, double seconds);

    std::ostream& err_;
    bool enabled_;
    std::string what_;
    uint64_t total_;
    const char* unit_;
    double delay_;
    std::chrono::steady_clock::time_point start_, lastDraw_;
    bool drawn_ = false;
    uint64_t done_ = 0;
    std::mutex lock_;
};
