/*
 * Buffers output and hands it to write() when the buffer fills, on a flush and at destruction.
 * Drain does all the writing and keeps the first error in failure_, which makes overflow and sync
 * report failure to the ostream. Ask Failure() before destruction, since an error in the
 * destructor's Drain reaches nobody.
 */
#include "world/output_stream.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

OutputStream::Buffer::Buffer(int fd, bool owned) : fd_(fd), owned_(owned), bytes_(kBufferBytes)
{
    setp(bytes_.data(), bytes_.data() + bytes_.size());
}

OutputStream::Buffer::~Buffer()
{
    Drain();
    if (owned_) {
        ::close(fd_);
    }
}

// Writes what the buffer holds. After a failure nothing more is written: the stream has failed.
bool OutputStream::Buffer::Drain()
{
    const char *next = pbase();
    const char *end = pptr();
    while (!failure_ && next < end) {
        ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 is also taken as a failure, or the loop could repeat without progress.
        if (written <= 0) {
            failure_ = written < 0 ? std::generic_category().message(errno)
                                   : std::string("the file took no more bytes");
            break;
        }
        next += written;
    }
    // Empties the buffer even after a failure, dropping its bytes.
    setp(bytes_.data(), bytes_.data() + bytes_.size());
    return !failure_;
}

OutputStream::Buffer::int_type OutputStream::Buffer::overflow(int_type byte)
{
    if (!Drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(byte, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(byte);
        pbump(1);
    }
    return traits_type::not_eof(byte);
}

int OutputStream::Buffer::sync() { return Drain() ? 0 : -1; }

OutputStream::OutputStream(int fd, bool owned) : std::ostream(nullptr), buffer_(fd, owned)
{
    // buffer_ is built after the ostream base, so the base starts without one; rdbuf sets it and
    // clears the badbit that the null buffer caused.
    rdbuf(&buffer_);
}

OutputStream::~OutputStream() = default;

std::optional<std::string> OutputStream::Failure()
{
    flush();
    return buffer_.Failure();
}

}  // namespace sim
