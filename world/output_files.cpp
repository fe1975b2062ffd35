/*
 * Decides where the trace, the JSON report and the text report go, and opens what they need. Open
 * first runs Unusable over both paths, then opens the files, and at last fills one Target per
 * output. The targets hold plain pointers to streams that the unique_ptr members own on the heap,
 * so they stay valid when the OutputFiles object is moved. Failure flushes an output's stream and
 * words its error from the same Target.
 */
#include "world/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "world/world_options.h"


namespace sim {
namespace {

namespace fs = std::filesystem;

// Why the path cannot take the output, or nothing; the check touches nothing. A character
// device (/dev/null, a terminal) takes output as a file does.
std::optional<std::string> Unwritable(const std::string &option, const std::string &path)
{
    std::error_code ignored;
    fs::path file(path);
    // These overloads do not throw: a path that cannot be examined counts as absent and goes on to
    // the folder check.
    if (fs::exists(file, ignored)) {
        if (!fs::is_regular_file(file, ignored) && !fs::is_character_file(file, ignored)) {
            return option + " " + path + ": it exists and is not a regular file; name a file";
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return option + " " + path + ": the file is not writable; name another or change its "
                                         "permissions";
        }
        return std::nullopt;
    }
    // A bare name such as trace.txt has an empty parent path, so the current folder is checked
    // instead.
    fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::is_directory(directory, ignored) || ::access(directory.c_str(), W_OK) != 0) {
        return option + " " + path + ": the folder " + directory.string() +
               " does not exist or is not writable; name a file in a writable folder";
    }
    return std::nullopt;
}

// False both for no path and for "-", so code that must tell these apart also looks at the path
// itself.
bool ToFile(const std::optional<std::string> &path)
{
    return path && *path != kStandardOutput;
}

// The output's file, or nothing when it goes to standard output or nowhere; why not, naming
// the option and the path, when the file cannot be opened.
std::optional<std::string> OpenFile(const char *option, const std::optional<std::string> &path,
                                    std::unique_ptr<OutputStream> &stream)
{
    if (!ToFile(path)) {
        return std::nullopt;
    }
    // O_TRUNC empties an existing file at once, which is why Open has Unusable look at both paths
    // before this runs.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::string(option) + " " + *path + ": cannot open it: " +
               std::generic_category().message(errno) + "; name a file in a writable folder";
    }
    stream = std::make_unique<OutputStream>(fd, true);
    return std::nullopt;
}

std::string NameOf(const std::optional<std::string> &path)
{
    return ToFile(path) ? *path : std::string("standard output");
}

}  // namespace

std::optional<std::string> OutputFiles::Unusable(const std::optional<std::string> &tracePath,
                                                  const std::optional<std::string> &jsonPath)
{
    for (const auto &[option, path] : {std::pair{"--trace", tracePath}, {"--json", jsonPath}}) {
        if (ToFile(path)) {
            if (auto why = Unwritable(option, *path)) {
                return why;
            }
        }
    }
    return std::nullopt;
}

std::optional<OutputFiles> OutputFiles::Open(const std::optional<std::string> &tracePath,
                                             const std::optional<std::string> &jsonPath,
                                             std::string &error)
{
    if (auto why = Unusable(tracePath, jsonPath)) {
        error = *why;
        return std::nullopt;
    }
    OutputFiles files;
    if (auto why = OpenFile("--trace", tracePath, files.traceFile_)) {
        error = *why;
        return std::nullopt;
    }
    if (auto why = OpenFile("--json", jsonPath, files.jsonFile_)) {
        error = *why;
        return std::nullopt;
    }
    // Not owned, so descriptors 1 and 2 stay open when these streams are destroyed.
    files.standardOutput_ = std::make_unique<OutputStream>(STDOUT_FILENO, false);
    files.standardError_ = std::make_unique<OutputStream>(STDERR_FILENO, false);
    auto targetOf = [&](const char *what, const std::optional<std::string> &path,
                        const std::unique_ptr<OutputStream> &file) {
        // No path gives no stream and an opened file gives that file; a path without a file can
        // only be "-" here, which gives standard output.
        OutputStream *stream = !path ? nullptr : file ? file.get() : files.standardOutput_.get();
        return Target{stream, what, NameOf(path)};
    };
    files.Of(Output::Trace) = targetOf("the trace", tracePath, files.traceFile_);
    files.Of(Output::Json) = targetOf("the JSON report", jsonPath, files.jsonFile_);
    // With "-" for the JSON, the text report moves to standard error, so that the two do not mix
    // in one stream.
    bool jsonToStandardOutput = jsonPath && !ToFile(jsonPath);
    files.Of(Output::Report) =
        jsonToStandardOutput ? Target{files.standardError_.get(), "the report", "standard error"}
                             : Target{files.standardOutput_.get(), "the report", "standard output"};
    return files;
}

std::optional<std::string> OutputFiles::Failure(Output output)
{
    const Target &target = Of(output);
    // An output nobody asked for has no stream and cannot fail. Its Target still says "standard
    // output", which this return keeps out of any message.
    if (target.stream == nullptr) {
        return std::nullopt;
    }
    auto failure = target.stream->Failure();
    if (!failure) {
        return std::nullopt;
    }
    return "cannot write " + target.what + " to " + target.where + ": " + *failure;
}

}  // namespace sim
