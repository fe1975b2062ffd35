/*
 * Decides where a run's trace, JSON and text report go. Open checks both paths with Unwritable
 * before it opens either, because OpenFile empties an existing file as it opens it. StreamOf then
 * turns each path into a stream: null when not asked for, standard output for "-", otherwise the
 * opened file.
 */
#include "sim/output_files.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "sim/options.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Why the path cannot take a file, or nothing; the check touches nothing.
std::optional<std::string> Unwritable(const std::string &option, const std::string &path)
{
    // The error_code overloads return false instead of throwing, so a path that cannot be examined
    // falls through to the folder check and is refused there with a message.
    std::error_code ignored;
    fs::path file(path);
    if (fs::exists(file, ignored)) {
        if (!fs::is_regular_file(file, ignored)) {
            return option + " " + path + ": it exists and is not a regular file; name a file";
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return option + " " + path + ": the file is not writable; name another or change its "
                                         "permissions";
        }
        return std::nullopt;
    }
    // A bare name such as "out.json" has no parent path, so the current folder is the one checked.
    fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::is_directory(directory, ignored) || ::access(directory.c_str(), W_OK) != 0) {
        return option + " " + path + ": the folder " + directory.string() +
               " does not exist or is not writable; name a file in a writable folder";
    }
    return std::nullopt;
}

std::unique_ptr<std::ofstream> OpenFile(const std::optional<std::string> &path)
{
    // Null covers both "not asked for" and "-"; StreamOf tells the two apart by looking at the
    // path again.
    if (!path || *path == kStandardOutput) {
        return nullptr;
    }
    // Truncation destroys earlier content, so this must run only after every path has passed
    // Unwritable.
    return std::make_unique<std::ofstream>(*path, std::ios::trunc);
}

std::ostream *StreamOf(const std::optional<std::string> &path,
                       const std::unique_ptr<std::ofstream> &file)
{
    if (!path) {
        return nullptr;
    }
    return file ? static_cast<std::ostream *>(file.get()) : &std::cout;
}

}  // namespace

std::optional<OutputFiles> OutputFiles::Open(const std::optional<std::string> &tracePath,
                                             const std::optional<std::string> &jsonPath,
                                             std::string &error)
{
    for (const auto &[option, path] : {std::pair{"--trace", tracePath}, {"--json", jsonPath}}) {
        if (path && *path != kStandardOutput) {
            if (auto why = Unwritable(option, *path)) {
                error = *why;
                return std::nullopt;
            }
        }
    }
    OutputFiles files;
    files.traceFile_ = OpenFile(tracePath);
    files.jsonFile_ = OpenFile(jsonPath);
    // The checks only predict: an open can still fail, for example on an empty path, so the stream
    // states are tested too.
    if ((files.traceFile_ && !*files.traceFile_) || (files.jsonFile_ && !*files.jsonFile_)) {
        error = "cannot open the output files; check the paths given to --trace and --json";
        return std::nullopt;
    }
    // The streams live on the heap, so these raw pointers stay valid when the object is moved into
    // the returned optional.
    files.trace_ = StreamOf(tracePath, files.traceFile_);
    files.json_ = StreamOf(jsonPath, files.jsonFile_);
    bool jsonToStandardOutput = jsonPath && *jsonPath == kStandardOutput;
    files.report_ = jsonToStandardOutput ? &std::cerr : &std::cout;
    return files;
}

}  // namespace sim
