// The backing stores: sparse memory, and raw image files with their read-only mode, their
// durability and the messages that say why a file cannot be used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "devices/emulated/backing_store.h"
#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

namespace fs = std::filesystem;

// A scratch folder of the test's own, removed with everything in it.
class ImageFile : public ::testing::Test {
protected:
    ImageFile()
    {
        // mkdtemp writes the unique name over the X's in place, so it needs a mutable string. The
        // folder exists from here on, but path_ is only a name until CreateImage writes the file.
        std::string pattern = (fs::temp_directory_path() / "companion-store-XXXXXX").string();
        folder_ = fs::path(::mkdtemp(pattern.data()));
        path_ = folder_ / "stick.img";
    }
    ~ImageFile() override { fs::remove_all(folder_); }

    void CreateImage(const Bytes &contents) const
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so a store opened next finds the whole contents.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(contents.data()),
                   static_cast<std::streamsize>(contents.size()));
    }

    // Reads through a stream of its own rather than through a store, so it shows what has really
    // reached the file, even while a disk still has it open.
    Bytes FileBytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Tries to open a store and returns the StoreError's message. An empty result means the store
    // opened, which fails a caller that searches the text for a reason; any other exception passes
    // through to the test.
    static std::string OpenError(const fs::path &path, StoreAccess access)
    {
        try {
            ImageFileStore store(path, access);
        } catch (const StoreError &error) {
            return error.what();
        }
        return "";
    }

    fs::path folder_;
    fs::path path_;
};

TEST(MemoryStore, HoldsWritesAcrossChunksAndReadsZeroElsewhere)
{
    MemoryStore store(1 << 20);
    Bytes written = Pattern(3000, 4);
    // The 3000 bytes run from 64536 to 67535: 1000 lie below the boundary at 65536 and 2000 from
    // it on.
    std::uint64_t offset = 64 * 1024 - 1000;  // straddles a chunk boundary

    ASSERT_TRUE(store.Write(offset, written));

    Bytes back(3000);
    ASSERT_TRUE(store.Read(offset, back));
    EXPECT_EQ(back, written);
    // Reads 1000 bytes more on either side, so a write that spilled past its range would show as
    // nonzero bytes.
    Bytes around(5000);
    ASSERT_TRUE(store.Read(offset - 1000, around));
    EXPECT_EQ(Bytes(around.begin(), around.begin() + 1000), Bytes(1000, 0));
    EXPECT_EQ(Bytes(around.begin() + 1000, around.begin() + 4000), written);
    EXPECT_EQ(Bytes(around.begin() + 4000, around.end()), Bytes(1000, 0));

    // Filled with a marker first, so a read that reports success without touching the buffer fails
    // the comparison.
    Bytes untouched(512, kUnwritten);
    ASSERT_TRUE(store.Read(512 * 1024, untouched));
    EXPECT_EQ(untouched, Bytes(512, 0)) << "a chunk never written reads as zero";
}

TEST(MemoryStore, RefusesWhatLiesOutsideItOrWritesWhenReadOnly)
{
    MemoryStore store(4096);
    Bytes block(512);
    // The last block that fits: 3584 + 512 is exactly 4096. One byte further on, the read would
    // end at 4097 and is refused as a whole.
    EXPECT_TRUE(store.Read(4096 - 512, block));
    EXPECT_FALSE(store.Read(4096 - 511, block));
    // Adding 512 to the largest 64-bit offset wraps round to 511, so a bounds check made on that
    // sum alone would accept this write.
    EXPECT_FALSE(store.Write(~std::uint64_t{0}, block));

    MemoryStore readOnly(4096, StoreAccess::ReadOnly);
    EXPECT_TRUE(readOnly.ReadOnly());
    EXPECT_FALSE(readOnly.Write(0, block));
}

TEST_F(ImageFile, WritesReachTheFileAtOnceAndSurviveReopening)
{
    CreateImage(Bytes(8 * 512, 0));
    // Two blocks' worth, written at block 3 of 8, so the data belongs at bytes 1536 to 2559 of the
    // 4096-byte image.
    Bytes written = Pattern(1024, 21);
    {
        UsbDisk disk(DiskSettings{},
                     std::make_unique<ImageFileStore>(path_, StoreAccess::ReadWrite));
        EXPECT_EQ(disk.CapacityBlocks(), 8u);
        ASSERT_EQ(SendOut(disk, Write10Cdb(3, 2), written).result.condition, Condition::Good);

        Bytes onFile = FileBytes();
        EXPECT_EQ(Bytes(onFile.begin() + 3 * 512, onFile.begin() + 5 * 512), written)
            << "on the file while the unit still runs, before any flush";
        disk.Flush();
    }
    // The first disk and its store are gone by the end of the scope above, so this data can come
    // only from the file.
    UsbDisk reopened(DiskSettings{},
                     std::make_unique<ImageFileStore>(path_, StoreAccess::ReadOnly));
    EXPECT_EQ(Send(reopened, Read10Cdb(3, 2), 1024).data, written);
    EXPECT_EQ(FileBytes().size(), 8u * 512) << "the image keeps its size";
}

TEST_F(ImageFile, ReadOnlyImageRefusesWritesAndStaysUnchanged)
{
    Bytes contents = Pattern(4 * 512, 8);
    CreateImage(contents);
    UsbDisk disk(DiskSettings{}, std::make_unique<ImageFileStore>(path_, StoreAccess::ReadOnly));

    EXPECT_EQ(SendOut(disk, Write10Cdb(0, 1), Bytes(512, 0)).result.condition,
              Condition::WriteProtected);
    // Reads still work after the refused write, and block 1 is bytes 512 to 1023 of the pattern.
    EXPECT_EQ(Send(disk, Read10Cdb(1, 1), 512).data,
              Bytes(contents.begin() + 512, contents.begin() + 1024));
    disk.Flush();
    EXPECT_EQ(FileBytes(), contents);

    // The disk answers WriteProtected by itself, which leaves open whether the store would refuse;
    // asking the store directly settles that.
    ImageFileStore store(path_, StoreAccess::ReadOnly);
    EXPECT_FALSE(store.Write(0, Bytes(512, 0))) << "the store itself refuses as well";
}

TEST_F(ImageFile, ErrorsNameTheFileTheReasonAndTheFix)
{
    struct Case {
        std::string name;
        fs::path path;
        StoreAccess access;
        std::string reason;
        std::string fix;
    };
    fs::path empty = folder_ / "empty.img";
    // Opening for output and closing at once leaves a file of zero bytes, which exists and is
    // regular, so only its size can be the reason for refusal.
    std::ofstream(empty).close();
    fs::path unreadable = folder_ / "unreadable.img";
    std::ofstream(unreadable) << "data";
    fs::permissions(unreadable, fs::perms::none);
    // Root can read the file whatever its mode, and the open would then succeed, so the case is
    // added only where the permission really denies access.
    bool permissionsApply = ::access(unreadable.c_str(), R_OK) != 0;  // not so for root

    std::vector<Case> cases{
        {"missing", folder_ / "missing.img", StoreAccess::ReadWrite, "No such file or directory",
         "must exist"},
        {"folder", folder_, StoreAccess::ReadOnly, "not a regular file", "raw image file"},
        {"empty", empty, StoreAccess::ReadWrite, "it is empty", "at least one block"},
    };
    if (permissionsApply) {
        cases.push_back({"unreadable", unreadable, StoreAccess::ReadOnly, "Permission denied",
                         "read permission"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = OpenError(c.path, c.access);
        // The quotes are part of the search: the folder's path also begins the other paths, and
        // the closing quote makes the match cover the whole name.
        EXPECT_NE(message.find("'" + c.path.string() + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find(c.fix), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace device::test
