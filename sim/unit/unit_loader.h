// Loads copies of the node unit: one per node, each with its own firmware
// state. A shared object opened twice under one name is one copy, so each
// node gets the unit under a name of its own (a copy of the file, removed
// again once mapped).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node_unit.h"

namespace vsim {

class LoadedNode {
  public:
    // Loads a fresh copy of the unit at unitPath and creates a node from
    // the options; check ok() and error().
    LoadedNode(const std::string& unitPath, const std::vector<std::string>& options);
    ~LoadedNode();
    LoadedNode(const LoadedNode&) = delete;
    LoadedNode& operator=(const LoadedNode&) = delete;

    bool ok() const { return unit_ != nullptr; }
    const std::string& error() const { return error_; }
    void run(uint64_t untilNs) { run_(unit_, untilNs); }
    uint64_t now() const { return now_(unit_); }
    void finish() { finish_(unit_); }
    std::string json() const;
    std::string brief() const;
    // The node's CAN controller on a bus outside the unit.
    void canShare() { canShare_(unit_); }
    // The frames waiting for the bus into out[0..2]; how many.
    size_t canPending(VelkorCanRequest* out) const { return canPending_(unit_, out, 3); }
    void canStart(int mailbox, uint64_t endNs) { canStart_(unit_, mailbox, endNs); }
    void canDeliver(const VelkorCanFrame& f, uint64_t atNs) { canDeliver_(unit_, &f, atNs); }
    // The node's transceiver on a line outside the unit.
    void lineShare() { lineShare_(unit_); }
    size_t lineTake(VelkorLineChar* out, size_t max) { return lineTake_(unit_, out, max); }
    void lineStart(uint64_t atNs) { lineStart_(unit_, atNs); }
    void lineChar(const VelkorLineChar& c) { lineChar_(unit_, &c); }
    // The traced pins.
    size_t pinCount() const { return pinCount_(); }
    std::string pinName(size_t pin) const { return pinName_(pin); }
    bool pinLevel(size_t pin) const { return pinLevel_(unit_, pin) != 0; }
    void watchPins(VelkorPinWatch watch, void* ctx) {
        watchPins_(unit_, watch, ctx);
        pinWatches_.push_back({watch, ctx});
    }
    // The values traced besides the pins.
    size_t valueCount() const { return valueCount_(); }
    std::string valueName(size_t value) const { return valueName_(value); }
    int valueBits(size_t value) const { return valueBits_(value); }
    double value(size_t value) const { return value_(unit_, value); }
    void watchValues(VelkorValueWatch watch, void* ctx) {
        watchValues_(unit_, watch, ctx);
        valueWatches_.push_back({watch, ctx});
    }
    // The watches given so far, each to another node (the next program on
    // the same board).
    void watchAsBefore(LoadedNode& next) const;
    // Tells its pin watches of each traced pin whose level differs from
    // that of `before` (the previous program on its board) at atNs.
    void announcePins(const LoadedNode& before, uint64_t atNs) const;
    // How its program ended (kind VELKOR_END_NONE while it runs).
    VelkorUnitEnd end() const {
        VelkorUnitEnd e{};
        end_(unit_, &e);
        return e;
    }
    void takeBoard(VelkorBoard* out) { takeBoard_(unit_, out); }
    void putBoard(const VelkorBoard& board, uint64_t startNs) { putBoard_(unit_, &board, startNs); }

  private:
    void* handle_ = nullptr;
    VelkorNodeUnit* unit_ = nullptr;
    std::string error_;
    VelkorUnitRunFn run_ = nullptr;
    VelkorUnitNowFn now_ = nullptr;
    VelkorUnitFinishFn finish_ = nullptr;
    VelkorUnitJsonFn json_ = nullptr;
    VelkorUnitDestroyFn destroy_ = nullptr;
    VelkorUnitCanShareFn canShare_ = nullptr;
    VelkorUnitCanPendingFn canPending_ = nullptr;
    VelkorUnitCanStartFn canStart_ = nullptr;
    VelkorUnitCanDeliverFn canDeliver_ = nullptr;
    VelkorUnitBriefFn brief_ = nullptr;
    VelkorUnitLineShareFn lineShare_ = nullptr;
    VelkorUnitLineTakeFn lineTake_ = nullptr;
    VelkorUnitLineStartFn lineStart_ = nullptr;
    VelkorUnitLineCharFn lineChar_ = nullptr;
    VelkorUnitPinCountFn pinCount_ = nullptr;
    VelkorUnitPinNameFn pinName_ = nullptr;
    VelkorUnitPinLevelFn pinLevel_ = nullptr;
    VelkorUnitWatchPinsFn watchPins_ = nullptr;
    VelkorUnitValueCountFn valueCount_ = nullptr;
    VelkorUnitValueNameFn valueName_ = nullptr;
    VelkorUnitValueBitsFn valueBits_ = nullptr;
    VelkorUnitValueFn value_ = nullptr;
    VelkorUnitWatchValuesFn watchValues_ = nullptr;
    VelkorUnitEndFn end_ = nullptr;
    VelkorUnitTakeBoardFn takeBoard_ = nullptr;
    VelkorUnitPutBoardFn putBoard_ = nullptr;
    template <typename W>
    struct Watch {
        W watch;
        void* ctx;
    };
    std::vector<Watch<VelkorPinWatch>> pinWatches_;
    std::vector<Watch<VelkorValueWatch>> valueWatches_;
};

}  // namespace vsim
