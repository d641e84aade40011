// The CAN controller of the simulated microcontroller.
#include "mcu.h"

namespace vsim {

uint64_t CanFrame::arbitrationKey() const {
    const uint64_t base = ext ? (id >> 18) & 0x7FFU : id & 0x7FFU;
    uint64_t key = base << 21;
    if (ext) {
        // SRR and IDE recessive, then the 18 low identifier bits, then RTR.
        key |= (1ULL << 20) | (1ULL << 19) | (static_cast<uint64_t>(id & 0x3FFFFU) << 1) |
               (rtr ? 1U : 0U);
    } else {
        key |= (rtr ? 1ULL : 0ULL) << 20;  // RTR, then IDE dominant
    }
    return key;
}

uint32_t CanFrame::bits() const {
    const uint32_t dataBits = rtr ? 0U : 8U * (dlc > 8 ? 8U : dlc);
    // Start of frame through CRC, where stuffing applies.
    const uint32_t stuffed = (ext ? 54U : 34U) + dataBits;
    const uint32_t stuffBits = (stuffed - 1U) / 4U;
    // CRC delimiter, acknowledge slot and delimiter, end of frame, interframe space.
    return stuffed + stuffBits + 1U + 2U + 7U + 3U;
}

BxCan::BxCan(IRQn_Type fifo0Irq, IRQn_Type fifo1Irq) : fifoExc_{ExcOf(fifo0Irq), ExcOf(fifo1Irq)} {}

void BxCan::attach(Mcu* m) {
    m_ = m;
}

int BxCan::nextMailbox() const {
    int best = -1;
    for (int i = 0; i < 3; ++i) {
        if (mailboxBusy[i] &&
            (best < 0 || mailbox[i].arbitrationKey() < mailbox[best].arbitrationKey())) {
            best = i;
        }
    }
    return best;
}

void BxCan::transmitted(int mailboxIndex) {
    mailboxBusy[mailboxIndex] = false;
    if (onTransmitted) {
        onTransmitted(mailboxIndex);
    }
}

void BxCan::receive(const CanFrame& f) {
    if (!onBus()) {
        return;
    }
    // Filter register layout, 32-bit scale: STID in bits 31..21, EXID in
    // 20..3, IDE bit 2, RTR bit 1.
    const uint32_t reg = f.ext ? ((f.id & 0x1FFFFFFFU) << 3) | 0x4U | (f.rtr ? 0x2U : 0U)
                               : ((f.id & 0x7FFU) << 21) | (f.rtr ? 0x2U : 0U);
    for (size_t bank = 0; bank < filters.size(); ++bank) {
        const Filter& flt = filters[bank];
        if (!flt.active || ((reg ^ flt.id) & flt.mask) != 0U) {
            continue;
        }
        std::vector<CanFrame>& q = fifo[flt.fifo];
        if (q.size() < 3) {
            q.push_back(f);
        } else {
            overrun[flt.fifo] = true;
            if (!fifoLocked) {
                q.back() = f;
            }
        }
        if (onReceived) {
            onReceived(flt.fifo, static_cast<int>(bank));
        }
        updateIrqs();
        return;  // the lowest-numbered matching bank decides
    }
}

void BxCan::updateIrqs() {
    for (int i = 0; i < 2; ++i) {
        m_->nvic.setLine(fifoExc_[i], (notify[i] && !fifo[i].empty()) || fifoFlagIrq[i]);
    }
}

}  // namespace vsim
