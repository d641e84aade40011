// Value Change Dump (IEEE 1364) writer for one-bit pin traces, and for
// values sampled now and then: real numbers (a measured angle) and
// multi-bit words (a code).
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
    // Declares a real variable with its value at time 0, as addSignal does.
    int addReal(const std::string& name, double initial);
    // Declares a wire of `width` bits (2 to 64) with its value at time 0, as
    // addSignal does.
    int addWord(const std::string& name, int width, uint64_t initial);

    // Records a level change at timeNs. Times must be non-decreasing across
    // calls; an earlier time is treated as the latest time seen. A change to the
    // level the signal already has, an unknown signal or a closed writer is
    // ignored. A change at or before the signal's previous change time is
    // moved to 1 ns after it.
    void change(uint64_t timeNs, int signal, bool level);
    // Records a value of a real variable or a word (which takes its whole
    // part, 0 when negative or not a number, cut to its width) at timeNs,
    // with the time rules of change(). Each one is written, also when it
    // equals the one before: it is a sample of its own (a reading, a report).
    // Ignored for a 1-bit wire.
    void sample(uint64_t timeNs, int signal, double value);

    // Writes everything pending, a final timestamp endTimeNs (unless output
    // already reached that time) and closes the file. Safe to call twice.
    void close(uint64_t endTimeNs);

    bool isOpen() const { return file_ != nullptr; }

  private:
    enum class Kind : uint8_t { Wire, Real, Word };
    // A value as the signal keeps it: a wire's level (0 or 1), a word's
    // bits, a real's bit pattern.
    struct Signal {
        std::string name;
        std::string id;
        Kind kind = Kind::Wire;
        int width = 1;
        uint64_t initial = 0;
        uint64_t value = 0;     // after all accepted changes
        bool changed = false;   // lastTime is valid
        uint64_t lastTime = 0;  // effective time of the latest accepted change
    };
    struct Pending {
        uint64_t time;
        int signal;
        uint64_t value;
    };

    int add(Signal s);
    void record(uint64_t timeNs, int signal, uint64_t value);
    void writeHeader();
    void appendValue(const Signal& s, uint64_t value);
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
