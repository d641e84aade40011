#include "unit_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vsim {

namespace {

// Copies the unit to a private file name; empty with *err on failure.
std::string privateCopy(const std::string& from, std::string* err) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/velkor-node-XXXXXX.so";
    const int out = mkstemps(name.data(), 3);
    if (out < 0) {
        *err = "cannot create a copy of the node unit: " + std::string(std::strerror(errno));
        return {};
    }
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool good = in >= 0;
    char buf[1 << 16];
    while (good) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) {
            break;
        }
        good = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    }
    const int saved = errno;
    if (in >= 0) {
        close(in);
    }
    good = close(out) == 0 && good;
    if (!good) {
        unlink(name.c_str());
        *err = "cannot copy the node unit '" + from + "': " + std::strerror(saved);
        return {};
    }
    return name;
}

template <typename F>
F symbol(void* handle, const char* name, std::string* err) {
    void* p = dlsym(handle, name);
    if (p == nullptr && err->empty()) {
        *err = std::string("the node unit lacks ") + name;
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

LoadedNode::LoadedNode(const std::string& unitPath, const std::vector<std::string>& options) {
    const std::string copy = privateCopy(unitPath, &error_);
    if (copy.empty()) {
        return;
    }
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(copy.c_str());  // mapped now, or never
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = "cannot load the node unit: " + std::string(e != nullptr ? e : "?");
        return;
    }
    auto create = symbol<VelkorUnitCreateFn>(handle_, "velkor_unit_create", &error_);
    run_ = symbol<VelkorUnitRunFn>(handle_, "velkor_unit_run", &error_);
    now_ = symbol<VelkorUnitNowFn>(handle_, "velkor_unit_now", &error_);
    finish_ = symbol<VelkorUnitFinishFn>(handle_, "velkor_unit_finish", &error_);
    json_ = symbol<VelkorUnitJsonFn>(handle_, "velkor_unit_json", &error_);
    destroy_ = symbol<VelkorUnitDestroyFn>(handle_, "velkor_unit_destroy", &error_);
    canShare_ = symbol<VelkorUnitCanShareFn>(handle_, "velkor_unit_can_share", &error_);
    canPending_ = symbol<VelkorUnitCanPendingFn>(handle_, "velkor_unit_can_pending", &error_);
    canStart_ = symbol<VelkorUnitCanStartFn>(handle_, "velkor_unit_can_start", &error_);
    canDeliver_ = symbol<VelkorUnitCanDeliverFn>(handle_, "velkor_unit_can_deliver", &error_);
    brief_ = symbol<VelkorUnitBriefFn>(handle_, "velkor_unit_brief", &error_);
    lineShare_ = symbol<VelkorUnitLineShareFn>(handle_, "velkor_unit_line_share", &error_);
    lineTake_ = symbol<VelkorUnitLineTakeFn>(handle_, "velkor_unit_line_take", &error_);
    lineStart_ = symbol<VelkorUnitLineStartFn>(handle_, "velkor_unit_line_start", &error_);
    lineChar_ = symbol<VelkorUnitLineCharFn>(handle_, "velkor_unit_line_char", &error_);
    pinCount_ = symbol<VelkorUnitPinCountFn>(handle_, "velkor_unit_pin_count", &error_);
    pinName_ = symbol<VelkorUnitPinNameFn>(handle_, "velkor_unit_pin_name", &error_);
    pinLevel_ = symbol<VelkorUnitPinLevelFn>(handle_, "velkor_unit_pin_level", &error_);
    watchPins_ = symbol<VelkorUnitWatchPinsFn>(handle_, "velkor_unit_watch_pins", &error_);
    valueCount_ = symbol<VelkorUnitValueCountFn>(handle_, "velkor_unit_value_count", &error_);
    valueName_ = symbol<VelkorUnitValueNameFn>(handle_, "velkor_unit_value_name", &error_);
    valueBits_ = symbol<VelkorUnitValueBitsFn>(handle_, "velkor_unit_value_bits", &error_);
    value_ = symbol<VelkorUnitValueFn>(handle_, "velkor_unit_value", &error_);
    watchValues_ = symbol<VelkorUnitWatchValuesFn>(handle_, "velkor_unit_watch_values", &error_);
    end_ = symbol<VelkorUnitEndFn>(handle_, "velkor_unit_end", &error_);
    takeBoard_ = symbol<VelkorUnitTakeBoardFn>(handle_, "velkor_unit_take_board", &error_);
    putBoard_ = symbol<VelkorUnitPutBoardFn>(handle_, "velkor_unit_put_board", &error_);
    if (!error_.empty()) {
        return;
    }
    std::vector<const char*> argv = {"velkor-sim"};
    for (const std::string& o : options) {
        argv.push_back(o.c_str());
    }
    char err[256] = {};
    unit_ = create(static_cast<int>(argv.size()), argv.data(), err, sizeof err);
    if (unit_ == nullptr) {
        error_ = err;
    }
}

LoadedNode::~LoadedNode() {
    if (unit_ != nullptr) {
        destroy_(unit_);
    }
    // The copy stays mapped: its static objects are destroyed at exit, in
    // the order the loader keeps.
}

void LoadedNode::watchAsBefore(LoadedNode& next) const {
    for (const auto& w : pinWatches_) {
        next.watchPins(w.watch, w.ctx);
    }
    for (const auto& w : valueWatches_) {
        next.watchValues(w.watch, w.ctx);
    }
}

void LoadedNode::announcePins(const LoadedNode& before, uint64_t atNs) const {
    for (size_t p = 0; p < pinCount(); ++p) {
        const bool level = pinLevel(p);
        if (level != before.pinLevel(p)) {
            for (const auto& w : pinWatches_) {
                w.watch(w.ctx, atNs, p, level ? 1 : 0);
            }
        }
    }
}

std::string LoadedNode::brief() const {
    char buf[128] = {};
    brief_(unit_, buf, sizeof buf);
    return buf;
}

std::string LoadedNode::json() const {
    std::string out(4096, '\0');
    size_t n = json_(unit_, out.data(), out.size());
    if (n + 1 > out.size()) {
        out.assign(n + 1, '\0');
        n = json_(unit_, out.data(), out.size());
    }
    out.resize(n);
    return out;
}

}  // namespace vsim
