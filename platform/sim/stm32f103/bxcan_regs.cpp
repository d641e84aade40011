// bxCAN registers over the engine's controller.
#include "bxcan_regs.h"

namespace vsim::regs {

namespace {

// MCR
constexpr uint32_t kMcrInrq = 1U << 0;
constexpr uint32_t kMcrSleep = 1U << 1;
constexpr uint32_t kMcrRflm = 1U << 3;
constexpr uint32_t kMcrReset = 1U << 15;
constexpr uint32_t kMcrWritable = 0x000100FFU;  // DBF, TTCM..INRQ
constexpr uint32_t kMcrResetValue = 0x00010002U;
// MSR
constexpr uint32_t kMsrInak = 1U << 0;
constexpr uint32_t kMsrSlak = 1U << 1;
constexpr uint32_t kMsrErri = 1U << 2;
constexpr uint32_t kMsrWkui = 1U << 3;
constexpr uint32_t kMsrSlaki = 1U << 4;
constexpr uint32_t kMsrFlags = kMsrErri | kMsrWkui | kMsrSlaki;
constexpr uint32_t kMsrSamp = 1U << 10;  // the bus idles recessive
constexpr uint32_t kMsrRx = 1U << 11;
// TSR, per mailbox at 8 * index
constexpr uint32_t kTsrRqcp = 1U << 0;
constexpr uint32_t kTsrTxok = 1U << 1;
constexpr uint32_t kTsrStatus = 0xFU;  // RQCP, TXOK, ALST, TERR
constexpr uint32_t kTsrAbrq = 1U << 7;
constexpr uint32_t kTsrCodeShift = 24;
constexpr uint32_t kTsrTme0 = 1U << 26;
constexpr uint32_t kTsrLow0 = 1U << 29;
// RFxR
constexpr uint32_t kRfrFull = 1U << 3;
constexpr uint32_t kRfrFovr = 1U << 4;
constexpr uint32_t kRfrRfom = 1U << 5;
// IER
constexpr uint32_t kIerTmeie = 1U << 0;
constexpr uint32_t kIerFmpie0 = 1U << 1;
constexpr uint32_t kIerFfie0 = 1U << 2;
constexpr uint32_t kIerFovie0 = 1U << 3;
constexpr uint32_t kIerFmpie1 = 1U << 4;
constexpr uint32_t kIerFfie1 = 1U << 5;
constexpr uint32_t kIerFovie1 = 1U << 6;
constexpr uint32_t kIerErrie = 1U << 15;
constexpr uint32_t kIerWkuie = 1U << 16;
constexpr uint32_t kIerSlkie = 1U << 17;
constexpr uint32_t kIerWritable = 0x00038F7FU;
// ESR: only the last error code is software-writable.
constexpr uint32_t kEsrLec = 0x70U;
// BTR
constexpr uint32_t kBtrWritable = 0xC37F03FFU;
constexpr uint32_t kBtrResetValue = 0x01230000U;
constexpr uint32_t kBtrLbkm = 1U << 30;
constexpr uint32_t kBtrSilm = 1U << 31;
// Identifier registers
constexpr uint32_t kIrTxrq = 1U << 0;
constexpr uint32_t kIrRtr = 1U << 1;
constexpr uint32_t kIrIde = 1U << 2;
// TDTR: TGT and DLC; the time stamp is read-only.
constexpr uint32_t kTdtrWritable = 0x0000010FU;
// Filters
constexpr uint32_t kFmrFinit = 1U << 0;
constexpr uint32_t kFmrResetValue = 0x2A1C0E01U;
constexpr uint32_t kBankBits = (1U << BxCanRegs::kBanks) - 1U;

uint32_t Pack(const uint8_t* d) {
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
           static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
}

void Unpack(uint32_t v, uint8_t* d) {
    for (int i = 0; i < 4; ++i) {
        d[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

bool Bit(uint32_t reg, int bank) {
    return ((reg >> bank) & 1U) != 0U;
}

}  // namespace

BxCanRegs::BxCanRegs(Mcu& m, BxCan& can) : m_(m), can_(can), sync_([this] { synchronised(); }) {
    m_.sched.add(&sync_);
    can_.onTransmitted = [this](int mb) { transmitted(mb); };
    can_.onReceived = [this](int fifo, int bank) { received(fifo, bank); };
    reset();
}

BxCanRegs::~BxCanRegs() {
    m_.sched.cancel(&sync_);
    can_.onTransmitted = nullptr;
    can_.onReceived = nullptr;
}

void BxCanRegs::reset() {
    fmr_ = kFmrResetValue;
    fm1r_ = fs1r_ = ffa1r_ = fa1r_ = 0;
    fr_ = {};
    resetController();
}

void BxCanRegs::resetController() {
    m_.sched.cancel(&sync_);
    mode_ = Mode::Sleep;
    mcr_ = kMcrResetValue;
    msrFlags_ = 0;
    tsrFlags_ = 0;
    abort_ = {};
    tx_ = {};
    full_ = {};
    for (auto& q : fmi_) {
        q.clear();
    }
    ier_ = 0;
    esr_ = 0;
    btr_ = kBtrResetValue;
    can_.initialised = false;
    can_.started = false;
    can_.bitrate = 0;
    can_.fifoLocked = false;
    for (auto& q : can_.fifo) {
        q.clear();
    }
    can_.overrun = {};
    can_.notify = {};
    can_.mailboxBusy = {};
    syncFilters();
    updateLines();
}

uint32_t BxCanRegs::read(uint32_t offset) {
    switch (offset) {
        case kMcr:
            return mcr_;
        case kMsr:
            return (mode_ == Mode::Init ? kMsrInak : 0U) | (mode_ == Mode::Sleep ? kMsrSlak : 0U) |
                   msrFlags_ | kMsrSamp | kMsrRx;
        case kTsr:
            return readTsr();
        case kRf0r:
            return readRfr(0);
        case kRf1r:
            return readRfr(1);
        case kIer:
            return ier_;
        case kEsr:
            return esr_;
        case kBtr:
            return btr_;
        case kFmr:
            return fmr_;
        case kFm1r:
            return fm1r_;
        case kFs1r:
            return fs1r_;
        case kFfa1r:
            return ffa1r_;
        case kFa1r:
            return fa1r_;
        default:
            break;
    }
    if (offset >= kTx0 && offset < kRx0) {
        const Mailbox& mb = tx_[(offset - kTx0) / 16U];
        switch (offset & 0xFU) {
            case 0x0:
                return mb.tir | (can_.mailboxBusy[(offset - kTx0) / 16U] ? kIrTxrq : 0U);
            case 0x4:
                return mb.tdtr;
            case 0x8:
                return mb.tdlr;
            default:
                return mb.tdhr;
        }
    }
    if (offset >= kRx0 && offset < kRx0 + 0x20U) {
        return readFifoMailbox(static_cast<int>((offset - kRx0) / 16U), offset & 0xFU);
    }
    if (offset >= kBank0 && offset < kBank0 + 8U * kBanks) {
        return fr_[(offset - kBank0) / 8U][(offset / 4U) & 1U];
    }
    return 0;
}

void BxCanRegs::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kMcr:
            writeMcr(value);
            return;
        case kMsr:
            msrFlags_ &= ~(value & kMsrFlags);  // rc_w1
            updateLines();
            return;
        case kTsr:
            writeTsr(value);
            return;
        case kRf0r:
            writeRfr(0, value);
            return;
        case kRf1r:
            writeRfr(1, value);
            return;
        case kIer:
            ier_ = value & kIerWritable;
            can_.notify[0] = (ier_ & kIerFmpie0) != 0U;
            can_.notify[1] = (ier_ & kIerFmpie1) != 0U;
            updateLines();
            return;
        case kEsr:
            esr_ = Merge(esr_, value, kEsrLec);
            return;
        case kBtr:
            // Bit timing and test modes change only in initialisation mode.
            if (mode_ == Mode::Init) {
                btr_ = value & kBtrWritable;
            }
            return;
        default:
            break;
    }
    if (offset >= kTx0 && offset < kRx0) {
        writeMailbox(static_cast<int>((offset - kTx0) / 16U), offset & 0xFU, value);
        return;
    }
    if (offset >= kFmr && offset < kBank0 + 8U * kBanks) {
        writeFilter(offset, value);
    }
}

void BxCanRegs::writeMcr(uint32_t value) {
    if ((value & kMcrReset) != 0U) {
        resetController();  // the bit clears itself; the filters are kept
        return;
    }
    mcr_ = Merge(mcr_, value, kMcrWritable);
    can_.fifoLocked = (mcr_ & kMcrRflm) != 0U;
    followRequest();
    updateLines();
}

void BxCanRegs::followRequest() {
    const bool inrq = (mcr_ & kMcrInrq) != 0U;
    const bool sleep = (mcr_ & kMcrSleep) != 0U;
    if (inrq && sleep) {
        return;  // no transition asks for both
    }
    if (inrq) {
        m_.sched.cancel(&sync_);
        enterInit();
    } else if (sleep) {
        m_.sched.cancel(&sync_);
        enterSleep();
    } else if (mode_ != Mode::Normal && !sync_.armed()) {
        // Normal mode once the controller has seen the bus idle for 11 bits.
        m_.sched.schedule(&sync_, m_.now() + elevenBitsNs());
    }
}

// Entering initialisation or sleep mode waits for the present frame on a
// real bus; the engine hands frames over whole, so there is none to wait for.
void BxCanRegs::enterInit() {
    if (mode_ == Mode::Init) {
        return;
    }
    mode_ = Mode::Init;
    msrFlags_ &= ~kMsrSlaki;  // cleared with SLAK
    can_.started = false;
}

void BxCanRegs::enterSleep() {
    if (mode_ == Mode::Sleep) {
        return;
    }
    mode_ = Mode::Sleep;
    // Only flagged when its interrupt is enabled; SLAK is the polled state.
    if ((ier_ & kIerSlkie) != 0U) {
        msrFlags_ |= kMsrSlaki;
    }
    can_.started = false;
}

void BxCanRegs::synchronised() {
    mode_ = Mode::Normal;
    msrFlags_ &= ~kMsrSlaki;
    can_.bitrate = bitrate();
    can_.initialised = true;
    // Loop-back and silent modes are not modelled: such a controller stays
    // off the bus rather than send or acknowledge frames.
    can_.started = (btr_ & (kBtrLbkm | kBtrSilm)) == 0U;
    updateLines();
    if (can_.onTxRequest) {
        can_.onTxRequest();  // mailboxes filled meanwhile may go now
    }
}

Time BxCanRegs::elevenBitsNs() const {
    const uint64_t brp = (btr_ & 0x3FFU) + 1U;
    const uint64_t quanta = 3U + ((btr_ >> 16) & 0xFU) + ((btr_ >> 20) & 0x7U);
    const uint64_t hz = m_.pclk1 != 0U ? m_.pclk1 : 1U;
    return (11U * brp * quanta * 1000000000ULL + hz - 1U) / hz;
}

// The rate the bit timing gives, 0 unless it divides the clock exactly (as
// the engine expects: only an exact rate joins the bus).
uint32_t BxCanRegs::bitrate() const {
    const uint64_t brp = (btr_ & 0x3FFU) + 1U;
    const uint64_t quanta = 3U + ((btr_ >> 16) & 0xFU) + ((btr_ >> 20) & 0x7U);
    const uint64_t perBit = brp * quanta;
    return m_.pclk1 % perBit == 0U ? static_cast<uint32_t>(m_.pclk1 / perBit) : 0U;
}

uint32_t BxCanRegs::readTsr() const {
    uint32_t v = tsrFlags_;
    int pending = 0;
    int lowest = -1;  // the pending mailbox that would leave last
    for (int i = 0; i < 3; ++i) {
        if (!can_.mailboxBusy[i]) {
            v |= kTsrTme0 << i;
            continue;
        }
        ++pending;
        if (abort_[i]) {
            v |= kTsrAbrq << (8 * i);
        }
        // Identifier order, the lower mailbox first among equals (as the
        // engine picks them).
        if (lowest < 0 ||
            can_.mailbox[i].arbitrationKey() >= can_.mailbox[lowest].arbitrationKey()) {
            lowest = i;
        }
    }
    int code = lowest;
    for (int i = 2; i >= 0; --i) {
        if (!can_.mailboxBusy[i]) {
            code = i;  // the lowest-numbered free mailbox
        }
    }
    if (pending > 1) {
        v |= kTsrLow0 << lowest;
    }
    return v | static_cast<uint32_t>(code) << kTsrCodeShift;
}

void BxCanRegs::writeTsr(uint32_t value) {
    for (int i = 0; i < 3; ++i) {
        if ((value & (kTsrRqcp << (8 * i))) != 0U) {
            tsrFlags_ &= ~(kTsrStatus << (8 * i));  // RQCP with TXOK, ALST, TERR
        }
        if ((value & (kTsrAbrq << (8 * i))) != 0U && can_.mailboxBusy[i]) {
            if (mode_ == Mode::Normal && can_.started) {
                // The bus may be carrying it: the request waits for the end
                // of the transmission, which then counts as done.
                abort_[i] = true;
            } else {
                can_.mailboxBusy[i] = false;  // never left: aborted at once
                tsrFlags_ = (tsrFlags_ & ~(kTsrStatus << (8 * i))) | kTsrRqcp << (8 * i);
            }
        }
    }
    updateLines();
}

void BxCanRegs::writeMailbox(int mb, uint32_t reg, uint32_t value) {
    if (can_.mailboxBusy[mb]) {
        return;  // write-protected while pending
    }
    Mailbox& m = tx_[mb];
    switch (reg) {
        case 0x0:
            m.tir = value & ~kIrTxrq;
            if ((value & kIrTxrq) != 0U) {
                request(mb);
            }
            return;
        case 0x4:
            m.tdtr = Merge(m.tdtr, value, kTdtrWritable);
            return;
        case 0x8:
            m.tdlr = value;
            return;
        default:
            m.tdhr = value;
            return;
    }
}

void BxCanRegs::request(int mb) {
    const Mailbox& m = tx_[mb];
    CanFrame f;
    f.ext = (m.tir & kIrIde) != 0U;
    f.id = f.ext ? (m.tir >> 3) & 0x1FFFFFFFU : m.tir >> 21;
    f.rtr = (m.tir & kIrRtr) != 0U;
    const uint32_t dlc = m.tdtr & 0xFU;
    f.dlc = static_cast<uint8_t>(dlc > 8U ? 8U : dlc);  // 9..15 send eight bytes
    Unpack(m.tdlr, f.data);
    Unpack(m.tdhr, f.data + 4);
    can_.mailbox[mb] = f;
    can_.mailboxBusy[mb] = true;
    abort_[mb] = false;
    tsrFlags_ &= ~(kTsrStatus << (8 * mb));  // a new request clears the last outcome
    updateLines();
    if (can_.onTxRequest) {
        can_.onTxRequest();
    }
}

void BxCanRegs::transmitted(int mb) {
    abort_[mb] = false;
    tsrFlags_ |= (kTsrRqcp | kTsrTxok) << (8 * mb);
    updateLines();
}

uint32_t BxCanRegs::readRfr(int fifo) const {
    const size_t n = can_.fifo[fifo].size();
    return static_cast<uint32_t>(n > 3U ? 3U : n) | (full_[fifo] ? kRfrFull : 0U) |
           (can_.overrun[fifo] ? kRfrFovr : 0U);
}

void BxCanRegs::writeRfr(int fifo, uint32_t value) {
    if ((value & kRfrFull) != 0U) {
        full_[fifo] = false;
    }
    if ((value & kRfrFovr) != 0U) {
        can_.overrun[fifo] = false;
    }
    std::vector<CanFrame>& q = can_.fifo[fifo];
    if ((value & kRfrRfom) != 0U && !q.empty()) {
        q.erase(q.begin());
        if (!fmi_[fifo].empty()) {
            fmi_[fifo].erase(fmi_[fifo].begin());
        }
    }
    updateLines();
}

uint32_t BxCanRegs::readFifoMailbox(int fifo, uint32_t reg) const {
    if (can_.fifo[fifo].empty()) {
        return 0;
    }
    const CanFrame& f = can_.fifo[fifo].front();
    switch (reg) {
        case 0x0:
            return (f.ext ? (f.id & 0x1FFFFFFFU) << 3 | kIrIde : (f.id & 0x7FFU) << 21) |
                   (f.rtr ? kIrRtr : 0U);
        case 0x4:
            return f.dlc | (fmi_[fifo].empty() ? 0U : static_cast<uint32_t>(fmi_[fifo][0]) << 8);
        case 0x8:
            return Pack(f.data);
        default:
            return Pack(f.data + 4);
    }
}

void BxCanRegs::received(int fifo, int bank) {
    const uint8_t index = static_cast<uint8_t>(matchIndex(fifo, bank));
    std::vector<uint8_t>& q = fmi_[fifo];
    if (q.size() < can_.fifo[fifo].size()) {
        q.push_back(index);
    } else if (!can_.fifoLocked && !q.empty()) {
        q.back() = index;  // the newest frame replaced the last one
    }
    if (can_.fifo[fifo].size() >= 3U) {
        full_[fifo] = true;
    }
    updateLines();
}

// Filters are numbered per FIFO, bank after bank, active or not: a bank
// holds one filter as a 32-bit mask, two as a 32-bit list or 16-bit masks,
// four as a 16-bit list.
uint32_t BxCanRegs::matchIndex(int fifo, int bank) const {
    uint32_t n = 0;
    for (int b = 0; b < bank; ++b) {
        if (static_cast<int>(Bit(ffa1r_, b)) == fifo) {
            n += (Bit(fs1r_, b) ? 1U : 2U) * (Bit(fm1r_, b) ? 2U : 1U);
        }
    }
    return n;
}

void BxCanRegs::writeFilter(uint32_t offset, uint32_t value) {
    const bool finit = (fmr_ & kFmrFinit) != 0U;
    switch (offset) {
        case kFmr:
            fmr_ = Merge(fmr_, value, kFmrFinit);
            break;
        // Mode, scale and FIFO assignment change only in filter initialisation.
        case kFm1r:
            fm1r_ = finit ? value & kBankBits : fm1r_;
            break;
        case kFs1r:
            fs1r_ = finit ? value & kBankBits : fs1r_;
            break;
        case kFfa1r:
            ffa1r_ = finit ? value & kBankBits : ffa1r_;
            break;
        case kFa1r:
            fa1r_ = value & kBankBits;
            break;
        default:
            if (offset >= kBank0) {
                const uint32_t bank = (offset - kBank0) / 8U;
                if (finit || !Bit(fa1r_, static_cast<int>(bank))) {
                    fr_[bank][(offset / 4U) & 1U] = value;
                }
            }
            break;
    }
    syncFilters();
}

// The engine matches identifier/mask banks of 32-bit scale; during filter
// initialisation nothing is received.
void BxCanRegs::syncFilters() {
    const bool finit = (fmr_ & kFmrFinit) != 0U;
    for (int b = 0; b < kBanks; ++b) {
        BxCan::Filter& f = can_.filters[b];
        f.active = !finit && Bit(fa1r_, b) && Bit(fs1r_, b) && !Bit(fm1r_, b);
        f.id = fr_[b][0];
        f.mask = fr_[b][1];
        f.fifo = Bit(ffa1r_, b) ? 1 : 0;
    }
}

void BxCanRegs::updateLines() {
    can_.fifoFlagIrq[0] =
        ((ier_ & kIerFfie0) != 0U && full_[0]) || ((ier_ & kIerFovie0) != 0U && can_.overrun[0]);
    can_.fifoFlagIrq[1] =
        ((ier_ & kIerFfie1) != 0U && full_[1]) || ((ier_ & kIerFovie1) != 0U && can_.overrun[1]);
    can_.updateIrqs();
    const uint32_t rqcp = kTsrRqcp | kTsrRqcp << 8 | kTsrRqcp << 16;
    m_.nvic.setLine(kTxExc, (ier_ & kIerTmeie) != 0U && (tsrFlags_ & rqcp) != 0U);
    m_.nvic.setLine(kSceExc, ((ier_ & kIerErrie) != 0U && (msrFlags_ & kMsrErri) != 0U) ||
                                 ((ier_ & kIerWkuie) != 0U && (msrFlags_ & kMsrWkui) != 0U) ||
                                 ((ier_ & kIerSlkie) != 0U && (msrFlags_ & kMsrSlaki) != 0U));
}

}  // namespace vsim::regs
