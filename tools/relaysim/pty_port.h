// The pty that stands in for a serial line, and its COM<n> link in a ports folder.
#pragma once

#include <string>

class PtyPort {
public:
    PtyPort() = default;
    ~PtyPort() { Close(); }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Makes a new pty in raw mode. The slave stays open here too, so the master never sees
    // a hang-up while the program under test closes and reopens the port.
    bool Open(std::string& error);
    void Close();
    bool IsOpen() const { return master_ >= 0; }

    int MasterFd() const { return master_; }
    int WatchFd() const { return watch_; }
    const std::string& Path() const { return path_; }

    // Takes the open and close notices of the slave. Each open or close of the port by a
    // user clears what a real port would not keep between users: the exclusive-use flag
    // and input bytes that nobody read.
    void HandleWatch();

private:
    int master_ = -1;
    int slave_ = -1;
    int watch_ = -1;
    std::string path_;
};

// Points dir/COM<n> at target, replacing an earlier link of that name.
bool LinkComName(const std::string& dir, int number, const std::string& target, std::string& error);
// Removes dir/COM<n> if it still points at target.
void UnlinkComName(const std::string& dir, int number, const std::string& target);
std::string ComLinkPath(const std::string& dir, int number);
