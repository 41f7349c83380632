// Caps the size of the files this process may write, so that a save fails even for root
// (whom permission bits do not stop), as on a full disk. Undone when it goes out of scope.
#pragma once

#include <csignal>
#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Past the limit a write fails with EFBIG instead of killing the process.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ok_ = sigaction(SIGXFSZ, &ignore, &previousAction_) == 0 &&
              getrlimit(RLIMIT_FSIZE, &previousLimit_) == 0;
        rlimit limit = previousLimit_;
        limit.rlim_cur = bytes;
        ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previousLimit_);
        sigaction(SIGXFSZ, &previousAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Ok() const { return ok_; }

private:
    struct sigaction previousAction_ {};
    rlimit previousLimit_{};
    bool ok_ = false;
};
