#pragma once
// Runs at once on one output, made certain: a child process holds the
// output's lock (host/OutputLock.h) while the runs under test start, and lets
// go only once they have said that they wait for it. Link
// `korvane_test_support`.
//
//     int waits[2]; pipe(waits);
//     OutputLockHolder holder(table);
//     ... fork the runs; in each: tellWhenWaitingForALock(waits[1]); run ...
//     close(waits[1]);
//     EXPECT_EQ(waitsTold(waits[0], 2), 2);   // both runs waited
//     holder.release();
#include <sys/types.h>

#include <filesystem>

namespace korvane::test {

class OutputLockHolder {
public:
    // Returns once a forked child holds the lock of `output`.
    explicit OutputLockHolder(const std::filesystem::path& output);
    ~OutputLockHolder();
    OutputLockHolder(const OutputLockHolder&) = delete;
    OutputLockHolder& operator=(const OutputLockHolder&) = delete;
    // The child lets go of the lock and ends; waited for.
    void release();

private:
    pid_t pid_ = -1;
    int go_ = -1;   // the writing end of the pipe the child waits on
};

// In a forked run: at its first notice that it waits for another run's lock
// on an output, one byte is written to `fd` (the notices go on to the
// standard error as before).
void tellWhenWaitingForALock(int fd);

// Reads up to `count` bytes from `fd` (each a run that waits), stopping
// early when every writing end has closed; the number read.
int waitsTold(int fd, int count);

}  // namespace korvane::test
