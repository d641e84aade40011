#include "pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vsim {

namespace {

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

bool isPtsName(const std::string& t) {
    const std::string prefix = "/dev/pts/";
    return t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0 &&
           t.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool readLink(const std::string& path, std::string* out) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        return false;
    }
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// What is at PATH: nothing, a link of our kind (to a pseudo-terminal, with its
// identity in *st), or something that is not ours (false with *err).
bool inspect(const std::string& path, bool* stale, struct stat* st, std::string* err) {
    *stale = false;
    if (lstat(path.c_str(), st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *err = "cannot examine " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st->st_mode)) {
        *err = quoted(path) + " is a directory; not replacing it";
        return false;
    }
    if (!S_ISLNK(st->st_mode)) {
        *err = quoted(path) + " exists and is not a symbolic link; not replacing it";
        return false;
    }
    std::string target;
    if (!readLink(path, &target)) {
        *err = "cannot read the link " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (!isPtsName(target)) {
        *err = quoted(path) + " is a symbolic link to " + quoted(target) +
               ", not to a pseudo-terminal; not replacing it";
        return false;
    }
    *stale = true;
    return true;
}

// The pid a lock file holds: its whole content is a decimal number and a
// newline. 0 for an empty file, -1 for anything else.
long lockPid(int fd) {
    char buf[32];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n == 0) {
        return 0;
    }
    if (n < 2 || static_cast<size_t>(n) >= sizeof buf || buf[n - 1] != '\n') {
        return -1;
    }
    long pid = 0;
    for (ssize_t i = 0; i + 1 < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') {
            return -1;
        }
        pid = pid * 10 + (buf[i] - '0');
    }
    return pid;
}

}  // namespace

LinkFile::~LinkFile() {
    release();
}

bool LinkFile::claim(const std::string& path, std::string* err) {
    if (path.empty() || path.back() == '/') {
        *err = quoted(path) + " does not name a file for the link";
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = "the directory of " + quoted(path) + " does not exist";
        return false;
    }
    // A first look refuses what is not ours before anything is created.
    bool stale = false;
    if (!inspect(path, &stale, &st, err)) {
        return false;
    }

    // The lock file: one node at a time serves PATH. A node that leaves
    // removes it while still holding it, so the lock is taken only on the file
    // that is there after taking it.
    const std::string lockPath = path + ".lock";
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        const int f = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        struct stat fst {};
        if (f < 0 || fstat(f, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            *err =
                f < 0 && errno != ELOOP
                    ? "cannot open the lock file " + quoted(lockPath) + ": " + std::strerror(errno)
                    : quoted(lockPath) + " is not a lock file of this program; not using it";
            if (f >= 0) {
                ::close(f);
            }
            return false;
        }
        const long pid = lockPid(f);
        if (pid < 0) {
            *err = quoted(lockPath) + " is not a lock file of this program; not using it";
            ::close(f);
            return false;
        }
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(f);
            if (e == EWOULDBLOCK) {
                *err = quoted(path) + " is served by a running node" +
                       (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "");
            } else {
                *err = "cannot lock " + quoted(lockPath) + ": " + std::strerror(e);
            }
            return false;
        }
        struct stat now {};
        if (stat(lockPath.c_str(), &now) == 0 && now.st_ino == fst.st_ino &&
            now.st_dev == fst.st_dev) {
            fd = f;
        } else {
            ::close(f);  // removed by the node that held it: take the new one
            if (attempt >= 100) {
                *err = "cannot lock " + quoted(lockPath) + ": it keeps changing";
                return false;
            }
        }
    }
    lockFd_ = fd;
    lockPath_ = lockPath;
    path_ = path;
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *err = "cannot write the lock file " + quoted(lockPath) + ": " + std::strerror(errno);
        release();
        return false;
    }
    // Under the lock, PATH is looked at again: it may have changed since.
    if (!inspect(path, &stale_, &st, err)) {
        release();
        return false;
    }
    staleIno_ = st.st_ino;
    staleDev_ = st.st_dev;
    return true;
}

bool LinkFile::place(const std::string& target, std::string* err) {
    if (!stale_) {
        // Nothing was there: create the link, never over something new.
        if (symlink(target.c_str(), path_.c_str()) != 0) {
            *err = "cannot create the link " + quoted(path_) + ": " + std::strerror(errno);
            return false;
        }
        target_ = target;
        return true;
    }
    const std::string tmp = path_ + "." + std::to_string(getpid()) + ".tmp";
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        *err = "cannot create the link " + quoted(tmp) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 || st.st_ino != staleIno_ || st.st_dev != staleDev_) {
        unlink(tmp.c_str());
        *err = quoted(path_) + " changed while the node started; not replacing it";
        return false;
    }
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        *err = "cannot replace the link " + quoted(path_) + ": " + std::strerror(e);
        return false;
    }
    target_ = target;
    return true;
}

void LinkFile::release() {
    if (!target_.empty()) {
        std::string now;
        if (readLink(path_, &now) && now == target_) {
            unlink(path_.c_str());
        }
        target_.clear();
    }
    if (lockFd_ >= 0) {
        // Removed only while it is still our file, and while we hold it.
        struct stat mine {};
        struct stat there {};
        if (fstat(lockFd_, &mine) == 0 && lstat(lockPath_.c_str(), &there) == 0 &&
            mine.st_ino == there.st_ino && mine.st_dev == there.st_dev) {
            unlink(lockPath_.c_str());
        }
        ::close(lockFd_);
        lockFd_ = -1;
    }
    stale_ = false;
}

PtyBridge::~PtyBridge() {
    close();
}

bool PtyBridge::open(const std::string& path, std::string* err) {
    if (!link_.claim(path, err)) {
        return false;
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
    slave_ = slave;
    if (!link_.place(slave_, err)) {
        close();
        return false;
    }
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
    link_.release();
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace vsim
