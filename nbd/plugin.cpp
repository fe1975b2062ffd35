// nbdkit-bulkscsi-plugin: the nbdkit callbacks. Every byte a client reads or writes goes through
// the class-driver model, the port driver model, the driver, the companion driver and the
// emulated disk, and back. nbdkit calls in this order: config for each key=value, config_complete,
// get_ready (before nbdkit may fork into the background: every check, no thread), after_fork
// (the world is built and the driver booted), the requests of every connection, cleanup (the
// world is taken down). No exception leaves a callback: nbdkit is C.
// Runs on: nbdkit's threads: the set-up and clean-up callbacks on its main thread, a
// connection's callbacks on its threads, whose requests block_export.h lets in one at a time.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "nbd/block_export.h"
#include "nbd/export_world.h"
#include "nbd/parameters.h"
#include "nbd/startup.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

struct Plugin {
    nbd::ParameterList parameters;
    std::optional<nbd::ExportParameters> checked;
    std::optional<nbd::Startup> startup;
    std::unique_ptr<nbd::ExportWorld> world;
    std::unique_ptr<nbd::BlockExport> disk;
};

Plugin &State()
{
    static Plugin plugin;
    return plugin;
}

void Error(const std::string &message) { nbdkit_error("%s", message.c_str()); }

template <typename Step>
int Guarded(Step step)
{
    try {
        return step();
    } catch (const std::exception &error) {
        Error(error.what());
    }
    nbdkit_set_error(EIO);
    return -1;
}

// NBD has no error code for a missing medium, and nbdkit would send EINVAL, which blames the
// client's request: the client is told EIO, and the log says that the medium is missing.
int OnTheWire(int error) { return error == ENOMEDIUM ? EIO : error; }

int Answer(const nbd::Outcome &outcome)
{
    if (outcome.Ok()) {
        return 0;
    }
    Error(outcome.message);
    nbdkit_set_error(OnTheWire(outcome.error));
    return -1;
}

// nbdkit may change to / when it forks into the background: paths are taken as absolute now.
std::string AbsolutePath(const std::string &key, const std::string &value)
{
    bool path = key == "image" || key == "driver" || key == "companion-driver" ||
                (key == "trace" && value != "-");
    return path && !value.empty() ? std::filesystem::absolute(value).string() : value;
}

// nbdkit shows the help before it loads the plugin: it is made with the struct.
const char *Help()
{
    static const std::string help = nbd::ParameterHelp() +
                                    "nbdkit's own -r serves the unit read-only; a bare FILE "
                                    "after the plugin's name is image=FILE.";
    return help.c_str();
}

int Config(const char *key, const char *value)
{
    return Guarded([&] {
        if (auto error = State().parameters.Add(key, AbsolutePath(key, value))) {
            Error(*error);
            return -1;
        }
        return 0;
    });
}

int ConfigComplete()
{
    return Guarded([] {
        nbd::ParsedParameters parsed = State().parameters.Parse();
        if (!parsed.parameters) {
            Error(parsed.error);
            return -1;
        }
        State().checked = parsed.parameters;
        return 0;
    });
}

int GetReady()
{
    return Guarded([] {
        State().startup = nbd::PrepareStart(*State().checked);
        for (const std::string &note : State().startup->notes) {
            nbdkit_debug("%s", note.c_str());
        }
        return 0;
    });
}

int AfterFork()
{
    return Guarded([] {
        Plugin &state = State();
        state.world = std::make_unique<nbd::ExportWorld>(
            std::move(*state.startup), [](const std::string &stop) { Error(stop); });
        state.startup.reset();
        state.disk = std::make_unique<nbd::BlockExport>(*state.world);
        nbdkit_debug("serving %s", state.world->Description().c_str());
        return 0;
    });
}

void Cleanup()
{
    Guarded([] {
        Plugin &state = State();
        state.disk.reset();
        if (state.world) {
            for (const std::string &problem : state.world->End()) {
                Error(problem);
            }
        }
        state.world.reset();
        return 0;
    });
}

void *Open(int) { return NBDKIT_HANDLE_NOT_NEEDED; }

int64_t GetSize(void *) { return static_cast<int64_t>(State().disk->Size()); }

// Any request is served, partial blocks by read-modify-write: the minimum is 1 byte, as a
// larger one makes libnbd refuse every unaligned request before it is sent. A whole block is
// what avoids the read-modify-write.
int BlockSize(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum)
{
    nbd::BlockExport &disk = *State().disk;
    *minimum = 1;
    *preferred = disk.BlockSize();
    *maximum = disk.TransferLimit();
    return 0;
}

int CanWrite(void *) { return State().disk->Writable() ? 1 : 0; }
int CanFlush(void *) { return 1; }
int CanFua(void *) { return NBDKIT_FUA_EMULATE; }
// Every connection reaches the same unit through one adapter, and a flush covers them all.
int CanMultiConn(void *) { return 1; }

int Pread(void *, void *buffer, uint32_t count, uint64_t offset, uint32_t)
{
    return Guarded([&] {
        return Answer(State().disk->Read({static_cast<std::uint8_t *>(buffer), count}, offset));
    });
}

int Pwrite(void *, const void *buffer, uint32_t count, uint64_t offset, uint32_t)
{
    return Guarded([&] {
        return Answer(
            State().disk->Write({static_cast<const std::uint8_t *>(buffer), count}, offset));
    });
}

int Flush(void *, uint32_t) { return Guarded([] { return Answer(State().disk->Flush()); }); }

// Made when nbdkit first asks for it, after every static object of the module is ready (the
// help is built from them), and filled in field by field: nbdkit's struct has many fields the
// plugin leaves empty.
nbdkit_plugin &Registered()
{
    static nbdkit_plugin plugin = [] {
        nbdkit_plugin p{};
        p.name = "bulkscsi";
        p.version = BULKSCSI_VERSION;
        p.longname = "bulkscsi: a USB disk through the bulkscsi SCSI miniport driver";
        p.description = "Serves one logical unit of the emulated USB disk through the driver, "
                        "booted from DriverEntry on the port driver model with the class-driver "
                        "model above";
        p.config_help = Help();
        p.magic_config_key = "image";
        p.config = Config;
        p.config_complete = ConfigComplete;
        p.get_ready = GetReady;
        p.after_fork = AfterFork;
        p.cleanup = Cleanup;
        p.open = Open;
        p.get_size = GetSize;
        p.block_size = BlockSize;
        p.can_write = CanWrite;
        p.can_flush = CanFlush;
        p.can_fua = CanFua;
        p.can_multi_conn = CanMultiConn;
        p.pread = Pread;
        p.pwrite = Pwrite;
        p.flush = Flush;
        return p;
    }();
    return plugin;
}

}  // namespace

NBDKIT_REGISTER_PLUGIN(Registered())
