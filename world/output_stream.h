// An output stream over a file descriptor that keeps why its first write failed, so that a full
// disk or an I/O error on a report or a trace is a failure the run reports with its cause, not
// a file silently cut short.
// Runs on: whichever thread writes its output (the trace's under the trace's lock); no IRQL:
// outside the kernel model.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace sim {

class OutputStream : public std::ostream {
public:
    // Writes to fd; closes it at the end when owned.
    OutputStream(int fd, bool owned);
    ~OutputStream() override;
    OutputStream(const OutputStream &) = delete;
    OutputStream &operator=(const OutputStream &) = delete;

    // Flushes, and gives the reason the first failed write gave ("No space left on device").
    std::optional<std::string> Failure();

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(int fd, bool owned);
        ~Buffer() override;

        const std::optional<std::string> &Failure() const { return failure_; }

    protected:
        int_type overflow(int_type byte) override;
        int sync() override;

    private:
        bool Drain();

        int fd_;
        bool owned_;
        std::vector<char> bytes_;
        std::optional<std::string> failure_;
    };

    Buffer buffer_;
};

}  // namespace sim
