#include "pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vsim {

PtyBridge::~PtyBridge() {
    close();
}

bool PtyBridge::open(const std::string& path, std::string* err) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *err = "'" + path + "' exists and is not a symbolic link; not replacing it";
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            *err = "cannot remove the old link '" + path + "': " + std::strerror(errno);
            return false;
        }
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        close();
        return false;
    }
    const char* slave = ptsname(master_);
    if (slave == nullptr) {
        *err = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        close();
        return false;
    }
    // Raw bytes both ways: no echo, no line editing, no character mapping.
    const int s = ::open(slave, O_RDWR | O_NOCTTY);
    if (s >= 0) {
        termios t{};
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    if (symlink(slave, path.c_str()) != 0) {
        *err = "cannot create the link '" + path + "': " + std::strerror(errno);
        close();
        return false;
    }
    link_ = path;
    slave_ = slave;
    return true;
}

std::vector<uint8_t> PtyBridge::read(size_t max) {
    std::vector<uint8_t> out;
    if (master_ < 0) {
        return out;
    }
    // A client that opens the port starts with an empty input: bytes an
    // earlier client left unread (the tail of a reply it did not expect)
    // are discarded, as a serial adapter's driver does when a port is opened.
    const bool connected = clientConnected();
    if (connected && !wasConnected_) {
        const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (s >= 0) {
            tcflush(s, TCIFLUSH);
            ::close(s);
        }
    }
    wasConnected_ = connected;
    uint8_t buf[512];
    while (out.size() < max) {
        const ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - out.size()));
        if (n <= 0) {
            break;  // nothing more now, or no client (EIO)
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool PtyBridge::clientConnected() {
    pollfd p{master_, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

void PtyBridge::write(uint8_t byte) {
    if (master_ < 0 || !clientConnected()) {
        return;  // nobody listens: the byte is gone, as on a real line
    }
    (void)::write(master_, &byte, 1);
}

void PtyBridge::close() {
    if (!link_.empty()) {
        unlink(link_.c_str());
        link_.clear();
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace vsim
