// DbgPrint: what a driver says for whoever debugs the system. The model keeps the session's
// lines for the world to show, as a kernel debugger shows them. A driver's format is not handed
// to the host's printf: only %s (a NUL-terminated string) and %% are read, so no conversion a
// format names can read or write what the driver did not pass.
// Runs on: DbgPrint on the calling driver's thread or fiber, at any IRQL; DebugOutput on the test's
// thread.
#include <cstdarg>
#include <mutex>

#include "platform/kernel/internal.h"

namespace standin {
namespace {

// The longest line kept, as a debugger's buffer holds it.
constexpr std::size_t kLongestLine = 512;

std::mutex mutex;
std::vector<std::string> lines;
std::string partial;  // a line not yet ended

std::string Format(PCSTR format, va_list arguments)
{
    std::string text;
    for (const char *at = format; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] == 's') {
            const char *string = va_arg(arguments, const char *);
            text += string != nullptr ? string : "(null)";
            ++at;
        } else if (at[0] == '%' && at[1] == '%') {
            text += '%';
            ++at;
        } else {
            text += *at;
        }
    }
    return text;
}

}  // namespace

std::vector<std::string> DebugOutput()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void detail::ResetDebugOutput()
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
    partial.clear();
}

}  // namespace standin

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...)
{
    if (Format == nullptr) {
        return STATUS_SUCCESS;
    }
    va_list arguments;
    va_start(arguments, Format);
    std::string text = standin::Format(Format, arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> lock(standin::mutex);
    for (char c : text) {
        if (c == '\n') {
            standin::lines.push_back(std::move(standin::partial));
            standin::partial.clear();
        } else if (standin::partial.size() < standin::kLongestLine) {
            standin::partial += c;
        }
    }
    return STATUS_SUCCESS;
}
