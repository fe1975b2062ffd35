/*
 * Keeps a medium's bytes behind bounds-checked reads and writes, in memory or in an image file.
 * The memory form allocates a chunk at the first write to it and reads untouched chunks as zeros.
 * The file form takes its size once, at opening, and moves data with positioned calls on a
 * descriptor it holds until destruction. Both check the range, and for writes the access, before
 * they move a byte, and answer false on refusal; opening and flushing a file throw StoreError
 * instead.
 */
#include "devices/emulated/backing_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace device {
namespace {

bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    // Subtracting after the first test cannot wrap, whereas offset + length could. With size 100
    // and offset 90, a length of 10 fits and 11 does not; an empty span fits even at offset 100.
    return offset <= size && length <= size - offset;
}

std::string Reason(int error) { return std::generic_category().message(error); }

// What to do about a failed open, by its cause.
std::string FixFor(int error, StoreAccess access)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "check the path: an image file must exist, it is not created";
    case EACCES:
    case EPERM:
    case EROFS:
        return access == StoreAccess::ReadWrite
                   ? "make the file writable, or attach it read-only"
                   : "give read permission on the file";
    default:
        return "check the file and its permissions";
    }
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// Moves a whole span with pread or pwrite, which may move less than asked for at a time.
template <typename Byte, typename Io>
bool TransferAll(int fd, std::span<Byte> bytes, std::uint64_t offset, Io io)
{
    while (!bytes.empty()) {
        ssize_t done = io(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        // Interrupted before a byte moved: the same piece is tried again.
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file on a read, and trying again would loop forever. Pieces moved
        // before a failure stay moved, so false can leave the span or the file partly changed.
        if (done <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

}  // namespace

MemoryStore::MemoryStore(std::uint64_t size, StoreAccess access) : size_(size), access_(access) {}

// Calls step(chunk index, offset within the chunk, position in the span, length) for each
// piece of a span that lies in one chunk.
template <typename Step>
void MemoryStore::ForEachChunk(std::uint64_t offset, std::size_t bytes, Step step)
{
    std::size_t position = 0;
    while (position < bytes) {
        // If kChunkBytes were 4096, 200 bytes at offset 4000 would go as 96 bytes at 4000 in chunk
        // 0, then 104 bytes at 0 in chunk 1.
        std::uint64_t within = offset % kChunkBytes;
        auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(kChunkBytes - within, bytes - position));
        step(offset / kChunkBytes, static_cast<std::size_t>(within), position, length);
        position += length;
        offset += length;
    }
}

bool MemoryStore::Read(std::uint64_t offset, std::span<std::uint8_t> bytes)
{
    if (!Fits(offset, bytes.size(), size_)) {
        return false;
    }
    ForEachChunk(offset, bytes.size(),
                 [&](std::uint64_t index, std::size_t within, std::size_t position,
                     std::size_t length) {
                     // Looked up with find, since indexing would add an entry for a chunk that is
                     // merely read.
                     auto chunk = chunks_.find(index);
                     auto out = bytes.subspan(position, length);
                     if (chunk == chunks_.end()) {
                         std::fill(out.begin(), out.end(), std::uint8_t{0});
                     } else {
                         std::copy_n(chunk->second.get() + within, length, out.begin());
                     }
                 });
    return true;
}

bool MemoryStore::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (ReadOnly() || !Fits(offset, bytes.size(), size_)) {
        return false;
    }
    ForEachChunk(offset, bytes.size(),
                 [&](std::uint64_t index, std::size_t within, std::size_t position,
                     std::size_t length) {
                     Chunk &chunk = chunks_[index];
                     if (!chunk) {
                         // The array starts zeroed, so the bytes around a partial write still read
                         // as zeros.
                         chunk = std::make_unique<std::uint8_t[]>(kChunkBytes);
                     }
                     std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), length,
                                 chunk.get() + within);
                 });
    return true;
}

ImageFileStore::ImageFileStore(const std::filesystem::path &path, StoreAccess access)
    : path_(path.string()), access_(access)
{
    int mode = access == StoreAccess::ReadOnly ? O_RDONLY : O_RDWR;
    // Without O_CREAT a missing file is an error, as FixFor tells the user.
    fd_ = ::open(path_.c_str(), mode | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved first, because building the message may change errno.
        int error = errno;
        throw StoreError("cannot open image file " + Quoted(path_) +
                         (access == StoreAccess::ReadOnly ? " read-only: " : " read-write: ") +
                         Reason(error) + "; " + FixFor(error, access));
    }
    struct stat status {};
    off_t end = -1;
    // The end is found by seeking because st_size does not give a block device's capacity. For
    // other file types end stays -1.
    if (::fstat(fd_, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        end = ::lseek(fd_, 0, SEEK_END);
    }
    // A constructor that throws gets no destructor call, so the descriptor is closed here by hand.
    if (end <= 0) {
        ::close(fd_);
        throw StoreError("cannot use " + Quoted(path_) + " as an image: " +
                         (end == 0 ? std::string("it is empty")
                                   : std::string("it is not a regular file or block device")) +
                         "; give a raw image file of at least one block");
    }
    size_ = static_cast<std::uint64_t>(end);
}

ImageFileStore::~ImageFileStore()
{
    // A failed sync goes unreported here; a caller that needs to know calls Flush first.
    if (access_ == StoreAccess::ReadWrite) {
        ::fsync(fd_);
    }
    ::close(fd_);
}

bool ImageFileStore::Read(std::uint64_t offset, std::span<std::uint8_t> bytes)
{
    return Fits(offset, bytes.size(), size_) && TransferAll(fd_, bytes, offset, ::pread);
}

bool ImageFileStore::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    // The range check also keeps pwrite from growing the file past the size taken at opening.
    return !ReadOnly() && Fits(offset, bytes.size(), size_) &&
           TransferAll(fd_, bytes, offset, ::pwrite);
}

void ImageFileStore::Flush()
{
    if (access_ == StoreAccess::ReadWrite && ::fsync(fd_) != 0) {
        int error = errno;
        throw StoreError("cannot flush image file " + Quoted(path_) + ": " + Reason(error) +
                         "; check the space and health of the file system that holds it");
    }
}

}  // namespace device
