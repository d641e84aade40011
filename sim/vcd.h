// Value Change Dump (IEEE 1364) writer for one-bit pin traces.
//
// Output uses a 1 ns timescale and opens in GTKWave and PulseView. Several
// changes of one signal at the same instant are spread 1 ns apart so that
// zero-width pulses remain visible; a small time-ordered pending buffer keeps
// the file in strictly increasing time order across all signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vsim {

class VcdWriter {
  public:
    VcdWriter() = default;
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Opens (truncates) the file and starts a new trace at time 0 with the
    // declared signals at their initial levels. An already open file is closed
    // first. On failure returns false and sets *err (if non-null) to a one-line
    // reason including the path.
    bool open(const std::string& path, std::string* err);

    // Declares a 1-bit wire with its level at time 0. Only allowed before the
    // first change() of a trace; returns -1 afterwards. Returns the signal index.
    // Characters that would break the file (whitespace, control) become '_'.
    int addSignal(const std::string& name, bool initial);

    // Records a level change at timeNs. Times must be non-decreasing across
    // calls; an earlier time is treated as the latest time seen. A change to the
    // level the signal already has, an unknown signal or a closed writer is
    // ignored. A change at or before the signal's previous change time is
    // moved to 1 ns after it.
    void change(uint64_t timeNs, int signal, bool level);

    // Writes everything pending, a final timestamp endTimeNs (unless output
    // already reached that time) and closes the file. Safe to call twice.
    void close(uint64_t endTimeNs);

    bool isOpen() const { return file_ != nullptr; }

  private:
    struct Signal {
        std::string name;
        std::string id;
        bool initial = false;
        bool level = false;     // level after all accepted changes
        bool changed = false;   // lastTime is valid
        uint64_t lastTime = 0;  // effective time of the latest accepted change
    };
    struct Pending {
        uint64_t time;
        int signal;
        bool level;
    };

    void writeHeader();
    void flushThrough(uint64_t timeNs);  // writes pending changes at or before timeNs
    void emit(const Pending& p);
    void appendTime(uint64_t timeNs);
    void drainBuffer();

    std::FILE* file_ = nullptr;
    std::vector<Signal> signals_;
    // Changes moved past their input time and not yet written, sorted by
    // (time, arrival). Entries before head_ have been written already.
    std::vector<Pending> pending_;
    size_t head_ = 0;
    std::string out_;
    bool headerWritten_ = false;
    uint64_t inputTime_ = 0;    // newest time passed to change()
    uint64_t writtenTime_ = 0;  // newest timestamp in the file (header writes #0)
};

}  // namespace vsim
