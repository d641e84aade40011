// A pseudo-terminal that stands for the RS-485 line: a client program opens
// the link as a serial port; what it writes goes onto the line, and every byte
// on the line from the node goes to it. A client may close and reopen it. The
// link itself is a LinkFile: only ever made where no one else has a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vsim {

// A link path as it is compared: the real path of its directory and its own
// name, however either is spelled (`./X`, `dir/../X`). The file need not
// exist; a directory that does not is kept as written.
std::string ResolvedLinkPath(const std::string& path);

// A path given for a link, with the option that gave it.
struct LinkPathOption {
    std::string option;  // `--can`
    std::string path;
};

// Refuses a set of link paths that cannot all be served: an empty one, or
// one path given twice, however spelled. False with *err (one line).
bool CheckLinkPaths(const std::vector<LinkPathOption>& paths, std::string* err);

// The file-system side of a node's pseudo-terminal: the symbolic link PATH
// that names the terminal for client programs, and the lock file PATH.lock
// that a running node holds while it serves PATH.
//
// A node takes PATH only when nothing is there or a stale link of its own
// kind is: a symbolic link to a pseudo-terminal (/dev/pts/N) that no running
// node serves. Anything else (a file, a directory, a link to anything else)
// belongs to someone else and is left as it is.
//
// PATH.lock is the node's only when the node made it (nothing was there); it
// holds `velkor-sim pid <pid> serves <resolved PATH>`. An existing lock with
// exactly that content that no process holds is a dead node's and is
// replaced; any other file there is refused and left as it is.
class LinkFile {
  public:
    LinkFile() = default;
    ~LinkFile();
    LinkFile(const LinkFile&) = delete;
    LinkFile& operator=(const LinkFile&) = delete;

    // Checks that PATH may be taken and takes its lock. False with *err (one
    // line, naming PATH) when it is refused; nothing is changed then.
    bool claim(const std::string& path, std::string* err);
    // Points PATH at `target`. A stale link is replaced in one step (a new
    // link under a temporary name renamed over it), so PATH never goes
    // missing. Needs a successful claim().
    bool place(const std::string& target, std::string* err);
    // Removes the link if it still points at our target (one that someone
    // replaced meanwhile stays), then the lock.
    void release();

  private:
    std::string path_;
    std::string lockPath_;
    std::string target_;  // what we linked PATH to; empty before place()
    int lockFd_ = -1;
    bool stale_ = false;  // a stale link is at PATH, to be replaced
    ino_t staleIno_ = 0;
    dev_t staleDev_ = 0;
};

class PtyBridge {
  public:
    PtyBridge() = default;
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Creates the pseudo-terminal and the link `path` to it. Only a stale
    // link of an earlier node is replaced; anything else there, or a node
    // that still serves `path`, fails the call and is left alone (see
    // LinkFile). False with *err, one line, on failure.
    bool open(const std::string& path, std::string* err);
    // Up to `max` of the bytes the client wrote; the rest stay in the
    // pseudo-terminal, whose writer blocks once the kernel's buffer is full.
    std::vector<uint8_t> read(size_t max);
    // To the client, if one has the port open; otherwise dropped.
    void write(uint8_t byte);
    // A whole piece (an adapter's line) to the client, or none of it: what
    // the terminal does not take at once waits here for flush(), up to
    // kPendingMax bytes; a piece that would not fit is dropped whole (false),
    // and so is everything while no client has the port open.
    bool writeWhole(const std::string& s);
    // Hands the client what waits, as far as the terminal takes it.
    void flush();
    static constexpr size_t kPendingMax = 64 * 1024;
    // Removes the link if it still points at this terminal, and closes it.
    void close();

  private:
    bool clientConnected();
    int master_ = -1;
    LinkFile link_;
    std::string slave_;
    bool wasConnected_ = false;
    std::string pending_;  // written whole, not yet taken by the terminal
};

}  // namespace vsim
