// Child process handling for relaysim: posix_spawn with a socket for stdin (so writing to a
// child that died raises no SIGPIPE) and a pipe for stdout, waits on a pidfd.
#include "support/sim_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that relaysim inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Clamped at 0 so a passed deadline makes poll return at once; a negative timeout would make poll
// wait with no limit.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Returns the revents on readiness, 0 on timeout and -1 on error, which is how ReadLine and
// WaitExit tell these cases apart.
int PollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : r;
}

// Matches whole arguments only, so an option's value is never taken for the option itself.
bool HasOption(const std::vector<std::string>& args, const std::string& name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

// A child killed by signal 9 yields 137; a status that is neither an exit nor a signal gives -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

SimProcess::SimProcess(std::vector<std::string> args, int readyTimeoutMs) {
    // An explicit --tcp-port or --no-tcp overrides the default of any free port.
    if (!HasOption(args, "--tcp-port") && !HasOption(args, "--no-tcp")) {
        args.push_back("--tcp-port");
        args.push_back("0");
    }
    if (!HasOption(args, "--exit-on-eof"))
        args.push_back("--exit-on-eof");

    // stdin is a socket pair so that Command can send with MSG_NOSIGNAL; stdout is a plain pipe.
    // Both carry close-on-exec.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // On failure all four ends are closed and pid_ stays -1, so the later Stop from the destructor
    // does nothing.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 ||
        pipe2(output, O_CLOEXEC) != 0) {
        error_ = std::string("pipes: ") + std::strerror(errno);
        for (int* fd : {&input[0], &input[1], &output[0], &output[1]})
            CloseFd(*fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the copies, so only stdin and stdout cross over.
    posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The test program may block or ignore signals; the simulator starts clean.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, sig);
    // An empty mask plus default handling for the five listed signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // cargs points into the strings of argv, which must outlive the posix_spawn call.
    std::vector<std::string> argv{RELAYSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, RELAYSIM_PATH, &actions, &attr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its copies of the child's ends, so reading fromChild_ sees end of file once
    // relaysim exits.
    CloseFd(input[1]);
    CloseFd(output[1]);
    toChild_ = input[0];
    fromChild_ = output[0];
    if (rc != 0) {
        error_ = std::string("posix_spawn: ") + std::strerror(rc);
        CloseFd(toChild_);
        CloseFd(fromChild_);
        return;
    }
    pid_ = pid;
    // pidfd_open may return -1; WaitExit then falls back to sleeping between waitpid checks.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));

    std::string line;
    if (!ReadLine(line, readyTimeoutMs)) {
        error_ = "no ready line from relaysim" + (error_.empty() ? "" : ": " + error_);
        Stop();
        return;
    }
    // The first line must begin with "ready"; what follows those five characters is parsed as
    // status.
    if (line.rfind("ready", 0) != 0) {
        error_ = "unexpected first line from relaysim: " + line;
        Stop();
        return;
    }
    readyLine_ = line;
    ParseStatus(line.substr(5));
    ready_ = true;
}

SimProcess::~SimProcess() {
    Stop();
}

void SimProcess::ParseStatus(const std::string& text) {
    std::istringstream in(text);
    ptyPath_.clear();
    comLink_.clear();
    tcpPort_ = -1;
    controlPort_ = -1;
    for (std::string item; in >> item;) {
        const auto eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        const auto colon = value.rfind(':');
        if (key == "pty")
            ptyPath_ = value == "down" ? "" : value;
        else if (key == "com")
            comLink_ = value;
        else if (key == "tcp" && colon != std::string::npos)
            tcpPort_ = std::atoi(value.c_str() + colon + 1);
        else if (key == "control" && colon != std::string::npos)
            controlPort_ = std::atoi(value.c_str() + colon + 1);
    }
}

// pending_ keeps any partial line across calls, and a line already buffered is returned without
// reading. The deadline covers the whole line, not each read.
bool SimProcess::ReadLine(std::string& line, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        if (fromChild_ < 0) {
            error_ = "relaysim output closed";
            return false;
        }
        const int ev = PollOne(fromChild_, POLLIN, MsLeft(deadline));
        if (ev == 0) {
            error_ = "timed out waiting for relaysim";
            return false;
        }
        if (ev < 0) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        char chunk[4096];
        ssize_t n;
        do
            n = read(fromChild_, chunk, sizeof chunk);
        while (n < 0 && errno == EINTR);
        // On end of file or a read error the pipe is closed, and the loop goes on so lines still
        // in pending_ are returned before "output closed" is reported.
        if (n <= 0) {
            CloseFd(fromChild_);
            continue;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

// MSG_NOSIGNAL makes writing to a dead child fail with EPIPE instead of raising SIGPIPE. Each
// ReadLine call gets the full timeoutMs afresh.
std::string SimProcess::Command(const std::string& line, int timeoutMs) {
    if (toChild_ < 0) {
        error_ = "relaysim input closed";
        return {};
    }
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(toChild_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = std::string("write to relaysim: ") + std::strerror(errno);
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    std::string reply;
    if (!ReadLine(reply, timeoutMs))
        return {};
    // A reply of "ok log 2" makes the loop read two more lines and join them with '\n'.
    int extra = 0;
    if (reply.rfind("ok log ", 0) == 0)
        extra = std::atoi(reply.c_str() + 7);
    for (int i = 0; i < extra; ++i) {
        std::string entry;
        if (!ReadLine(entry, timeoutMs))
            return {};
        reply += "\n" + entry;
    }
    return reply;
}

// The three characters "ok " are cut off; a bare "ok" gives an empty reply. When the answer is
// empty, the error_ left by Command or ReadLine is kept.
bool SimProcess::Ok(const std::string& line, std::string* reply) {
    const std::string answer = Command(line);
    if (answer.rfind("ok", 0) != 0) {
        if (!answer.empty())
            error_ = "'" + line + "' answered '" + answer + "'";
        return false;
    }
    if (reply)
        *reply = answer.size() > 3 ? answer.substr(3) : "";
    return true;
}

// The first line is the "ok log N" header and is skipped; each further row holds seconds, line,
// hex and verdict, and frame is true only for the verdict "ok". A failed command yields no
// entries.
std::vector<SimProcess::LogEntry> SimProcess::Log() {
    std::vector<LogEntry> entries;
    std::istringstream in(Command("log"));
    std::string first;
    std::getline(in, first);
    for (std::string row; std::getline(in, row);) {
        std::istringstream fields(row);
        LogEntry e;
        std::string verdict;
        fields >> e.seconds >> e.line >> e.hex >> verdict;
        e.frame = verdict == "ok";
        entries.push_back(e);
    }
    return entries;
}

bool SimProcess::Refresh() {
    std::string status;
    if (!Ok("status", &status))
        return false;
    ParseStatus(status);
    return true;
}

void SimProcess::CloseInput() {
    CloseFd(toChild_);
}

// Reaps with WNOHANG; ECHILD means the child can no longer be waited for and is recorded as -1.
// After reaping, all descriptors close and later calls return the stored exitCode_. A -1 return
// can mean still running or that recorded -1; Pid() tells them apart.
int SimProcess::WaitExit(int timeoutMs) {
    if (pid_ < 0)
        return exitCode_;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r;
        do
            r = waitpid(pid_, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            exitCode_ = r == pid_ ? DecodeStatus(status) : -1;
            pid_ = -1;
            CloseFd(pidFd_);
            CloseFd(toChild_);
            CloseFd(fromChild_);
            return exitCode_;
        }
        const int left = MsLeft(deadline);
        if (left == 0)
            return -1;
        // A pidfd becomes readable when the child ends, so this wakes up early.
        if (pidFd_ >= 0) {
            PollOne(pidFd_, POLLIN, left);
        } else {
            // No pidfd (old kernel): look again shortly.
            const timespec pause{0, 5'000'000};
            nanosleep(&pause, nullptr);
        }
    }
}

// If SIGTERM is ignored, SIGKILL follows, so the call can take up to twice timeoutMs.
int SimProcess::Stop(int timeoutMs) {
    if (pid_ < 0)
        return exitCode_;
    kill(pid_, SIGTERM);
    int code = WaitExit(timeoutMs);
    if (pid_ >= 0) {
        error_ = "relaysim ignored SIGTERM";
        kill(pid_, SIGKILL);
        code = WaitExit(timeoutMs);
    }
    return code;
}
