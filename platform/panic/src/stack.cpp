/*
 * Renders the calling thread's stack as text with libbacktrace. capture_stack walks the frames
 * with backtrace_full, and add_frame appends, for each frame, a numbered demangled symbol line
 * and, when debug information gives a file, an "at file:line" line. A frame without debug
 * information takes its name from the symbol table, else "<unknown>". One backtrace state serves
 * the whole process, and if it cannot be made the result is an empty string.
 */
#include "platform/panic.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace platform::panic {

namespace {

// One state for the process, as libbacktrace asks; it caches the debug information it reads.
backtrace_state* state() {
    // A null file name means the running executable, and 1 asks for a state that many threads may
    // use at once; errors go to an empty callback, so a failure shows only as a null state or
    // missing frames.
    static backtrace_state* const state = backtrace_create_state(
        nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::string demangled(const char* symbol) {
    int status = 0;
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    // A name that is not a mangled C++ name, such as a C function, is returned unchanged; freeing
    // a null pointer does nothing.
    if (status != 0 || plain == nullptr) {
        std::free(plain);
        return symbol;
    }
    std::string result(plain);
    std::free(plain);
    return result;
}

struct Rendering {
    std::string text;
    std::size_t frames = 0;
};

// Frame  0 => "   0: platform::panic::capture_stack[abi:cxx11]()\n"
//             "             at /src/platform/panic/src/stack.cpp:60\n"
int add_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto* out = static_cast<Rendering*>(data);
    std::string symbol;
    if (function != nullptr) {
        symbol = demangled(function);
    } else {
        // No debug information: the symbol table may still name the function.
        backtrace_syminfo(
            state(), pc,
            [](void* found, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
                if (name != nullptr) {
                    *static_cast<std::string*>(found) = demangled(name);
                }
            },
            [](void*, const char*, int) {}, &symbol);
        if (symbol.empty()) {
            symbol = "<unknown>";
        }
    }
    char number[32];
    // The post-increment numbers frames from 0 in a field four wide, so the first frame reads "
    // 0: ".
    std::snprintf(number, sizeof number, "%4zu: ", out->frames++);
    out->text += number;
    out->text += symbol;
    out->text += '\n';
    if (file != nullptr) {
        out->text += "             at ";
        out->text += file;
        out->text += ':';
        out->text += std::to_string(line);
        out->text += '\n';
    }
    // Returning 0 tells backtrace_full to go on to the next frame.
    return 0;
}

} // namespace

std::string capture_stack() {
    Rendering rendering;
    if (backtrace_state* s = state()) {
        backtrace_full(
            s, 0, add_frame, [](void*, const char*, int) {}, &rendering);
    }
    return std::move(rendering.text);
}

} // namespace platform::panic
