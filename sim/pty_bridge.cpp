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

// The text of the lock file of the node `pid` serving `resolved` (a path as
// ResolvedLinkPath gives it).
std::string lockText(long pid, const std::string& resolved) {
    return "velkor-sim pid " + std::to_string(pid) + " serves " + resolved + "\n";
}

// The pid in a lock file that holds exactly what a node serving `resolved`
// writes; -1 for any other content.
long lockPid(int fd, const std::string& resolved) {
    const std::string head = "velkor-sim pid ";
    const std::string tail = " serves " + resolved + "\n";
    std::string text(head.size() + 20 + tail.size() + 1, '\0');
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
        return -1;
    }
    text.resize(static_cast<size_t>(n));
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    const std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stol(digits);
}

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Makes the lock file `lockPath` holding `text`, locked by *fd, if nothing is
// at lockPath: *fd stays -1 when something is. False with *err on failure.
bool createLock(const std::string& lockPath, const std::string& text, int* fd, std::string* err) {
    *fd = -1;
    const std::string tmp = lockPath + "." + std::to_string(getpid()) + ".tmp";
    const int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f < 0) {
        *err = "cannot create the lock file " + quoted(tmp) + ": " + std::strerror(errno);
        return false;
    }
    int e = 0;
    bool placed = false;
    if (pwrite(f, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        flock(f, LOCK_EX | LOCK_NB) != 0) {
        e = errno;
    } else if (link(tmp.c_str(), lockPath.c_str()) == 0) {
        placed = true;
    } else if (errno != EEXIST) {
        e = errno;
    }
    unlink(tmp.c_str());
    if (!placed) {
        ::close(f);
        if (e != 0) {
            *err = "cannot create the lock file " + quoted(lockPath) + ": " + std::strerror(e);
            return false;
        }
        return true;
    }
    *fd = f;
    return true;
}

}  // namespace

std::string ResolvedLinkPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char* real = realpath(dir.c_str(), nullptr);
    std::string k = real != nullptr ? std::string(real) : dir;
    std::free(real);
    if (k.empty() || k.back() != '/') {
        k += '/';
    }
    return k + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

bool CheckLinkPaths(const std::vector<LinkPathOption>& paths, std::string* err) {
    for (size_t i = 0; i < paths.size(); ++i) {
        const LinkPathOption& a = paths[i];
        if (a.path.empty()) {
            *err = a.option + " needs a path, not an empty one";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            const LinkPathOption& b = paths[j];
            if (a.path == b.path || ResolvedLinkPath(a.path) == ResolvedLinkPath(b.path)) {
                *err = b.option == a.option
                           ? a.option + " names the same path twice: '" + b.path + "' and '" +
                                 a.path + "'"
                           : b.option + " and " + a.option + " name the same path '" + b.path +
                                 "'" + (a.path == b.path ? "" : " (as '" + a.path + "')");
                return false;
            }
        }
    }
    return true;
}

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

    // The lock file: one node at a time serves PATH. It is ours only when we
    // made it: written and locked under a temporary name, then linked to
    // PATH.lock, which fails if anything at all is there. What is there is a
    // running node's (refused), a dead node's (removed, then ours made), or
    // not ours (refused and left alone).
    const std::string lockPath = path + ".lock";
    const std::string resolved = ResolvedLinkPath(path);
    const std::string notOurs =
        quoted(lockPath) + " is not a lock file of this program; not using it";
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt >= 100) {
            *err = "cannot lock " + quoted(lockPath) + ": it keeps changing";
            return false;
        }
        if (!createLock(lockPath, lockText(getpid(), resolved), &fd, err)) {
            return false;
        }
        if (fd >= 0) {
            break;
        }
        const int f = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (f < 0 && errno == ENOENT) {
            continue;  // gone meanwhile
        }
        struct stat fst {};
        if (f < 0 || fstat(f, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            *err = f < 0 && errno != ELOOP ? "cannot open the lock file " + quoted(lockPath) +
                                                 ": " + std::strerror(errno)
                                           : notOurs;
            if (f >= 0) {
                ::close(f);
            }
            return false;
        }
        const long pid = lockPid(f, resolved);
        if (pid < 0) {
            *err = notOurs;
            ::close(f);
            return false;
        }
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(f);
            *err = e == EWOULDBLOCK ? quoted(path) + " is served by a running node (pid " +
                                          std::to_string(pid) + ")"
                                    : "cannot lock " + quoted(lockPath) + ": " + std::strerror(e);
            return false;
        }
        // Nobody holds it: the node that wrote it is gone. It is removed only
        // while it is the file at PATH.lock, named nowhere else, and ours by
        // owner as well as by content.
        struct stat now {};
        if (lstat(lockPath.c_str(), &now) == 0 && sameInode(now, fst)) {
            if (fst.st_nlink != 1 || fst.st_uid != geteuid()) {
                *err = notOurs;
                ::close(f);
                return false;
            }
            unlink(lockPath.c_str());
        }
        ::close(f);
    }
    lockFd_ = fd;
    lockPath_ = lockPath;
    path_ = path;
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

bool PtyBridge::writeWhole(const std::string& s) {
    if (master_ < 0 || !clientConnected()) {
        pending_.clear();
        return true;  // nobody listens: gone, but nothing overran
    }
    if (pending_.size() + s.size() > kPendingMax) {
        flush();
        if (pending_.size() + s.size() > kPendingMax) {
            return false;
        }
    }
    pending_ += s;
    flush();
    return true;
}

void PtyBridge::flush() {
    while (!pending_.empty() && master_ >= 0) {
        const ssize_t n = ::write(master_, pending_.data(), pending_.size());
        if (n <= 0) {
            return;  // full (or gone): the rest waits
        }
        pending_.erase(0, static_cast<size_t>(n));
    }
}

void PtyBridge::close() {
    link_.release();
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace vsim
