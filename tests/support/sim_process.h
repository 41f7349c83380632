// relaysim as a child process of a test: started with its arguments, ready once it has
// printed its ready line, steered by control commands over its stdin and stdout, and ended
// by its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
public:
    struct LogEntry {
        double seconds = 0;
        std::string line; // "pty" or "tcp"
        std::string hex;  // upper case, no spaces
        bool frame = false;
    };

    // Starts RELAYSIM_PATH with args and waits up to readyTimeoutMs for its ready line.
    // Unless args choose otherwise, the TCP port is any free one (--tcp-port 0). The child
    // always gets --exit-on-eof, so it ends with the test program even if that one crashes.
    explicit SimProcess(std::vector<std::string> args = {}, int readyTimeoutMs = 10000);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ready() const { return ready_; }
    // Why the start, the last command or the stop failed.
    const std::string& Error() const { return error_; }
    const std::string& ReadyLine() const { return readyLine_; }
    pid_t Pid() const { return pid_; }

    // From the ready line, or from the last Refresh().
    const std::string& PtyPath() const { return ptyPath_; }
    int TcpPort() const { return tcpPort_; }
    int ControlPort() const { return controlPort_; }
    const std::string& ComLink() const { return comLink_; }

    // Sends one command line and returns its reply line ("ok ..." or "error ..."); the
    // entries that follow "ok log N" are appended, each after a '\n'. Empty when no reply
    // came within timeoutMs.
    std::string Command(const std::string& line, int timeoutMs = 5000);
    // Command that must succeed: the reply without "ok ", or empty with Error() set.
    bool Ok(const std::string& line, std::string* reply = nullptr);
    // The frames received so far.
    std::vector<LogEntry> Log();
    // Reads the line paths again ("status"), as after a pty hang-up.
    bool Refresh();

    // Closes the child's stdin: with --exit-on-eof it ends by itself.
    void CloseInput();
    // Waits up to timeoutMs for the child to end by itself; its exit code, 128 + signal, or
    // -1 while it still runs.
    int WaitExit(int timeoutMs);
    // SIGTERM, then SIGKILL when it has not ended within timeoutMs. Exit code as WaitExit.
    int Stop(int timeoutMs = 5000);

private:
    bool ReadLine(std::string& line, int timeoutMs);
    void ParseStatus(const std::string& text);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int exitCode_ = -1;
    bool ready_ = false;
    std::string pending_;
    std::string error_;
    std::string readyLine_;
    std::string ptyPath_;
    int tcpPort_ = -1;
    int controlPort_ = -1;
    std::string comLink_;
};
