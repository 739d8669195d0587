/*
 * Starts POSIX threads whose bodies turn any escaping exception into a panic, and keeps each
 * thread's name for reports. start_thread hands a heap-allocated Start to thread_entry, which
 * names the thread and runs the body through run_caught. It then either stores the panic payload
 * in a joinable Thread's State or, for a detached thread, lowers the shared count that
 * wait_detached waits on. A Thread owns its State, so the slot its thread writes lives until the
 * join, and join, move-assignment and the destructor all join first. run_main uses the same
 * run_caught on the calling thread.
 */
#include "platform/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <mutex>

#include "detail.hpp"

namespace platform::panic {

namespace {

// The name given to this thread at its start.
thread_local std::optional<std::string> NAME;

// On Linux the main thread's id equals the process id, so this is true only there.
bool on_main_thread() {
#ifdef __APPLE__
    return pthread_main_np() != 0;
#else
    return ::gettid() == ::getpid();
#endif
}

// Running detached threads. Never destroyed: they may outlive static destruction.
struct Detached {
    std::mutex mutex;
    std::condition_variable ended;
    // Raised before a detached thread is started and lowered when it ends or when starting it
    // fails.
    std::size_t running = 0;
};

Detached& detached() {
    static auto* d = new Detached;
    return *d;
}

// Turns whatever left `body` into a panic; none when it returned.
std::optional<std::any> run_caught(std::move_only_function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation must go on unwinding
    } catch (const Unwind& unwind) {
        return unwind.payload();
    } catch (...) {
        // A foreign exception first becomes its exception_ptr; if it is a std::exception, the
        // payload becomes its what() text so hooks and joiners get a message, and any other type
        // keeps the exception_ptr.
        std::any payload = std::current_exception();
        try {
            std::rethrow_exception(std::any_cast<std::exception_ptr>(payload));
        } catch (const std::exception& error) {
            payload = std::string(error.what());
        } catch (...) {
        }
        try {
            // Going through begin_panic lets the hook report it as a raise would, with Location()
            // recording this line as the place.
            detail::begin_panic(std::move(payload), Location());
        } catch (const Unwind& unwind) {
            return unwind.payload();
        }
    }
    return std::nullopt; // not reached: begin_panic always throws
}

} // namespace

struct Thread::State {
    pthread_t handle{};
    bool joined = false;
    std::optional<std::any> panic;
};

namespace {

struct Start {
    std::optional<std::string> name;
    std::move_only_function<void()> body;
    // Where a joinable thread leaves its panic; the owner joins before freeing it. Null: detached.
    std::optional<std::any>* joinable = nullptr;
};

void name_os_thread(const std::string& name) {
    // Linux keeps 15 bytes of a thread's name.
    const std::string shown = name.substr(0, 15);
#ifdef __APPLE__
    pthread_setname_np(shown.c_str());
#else
    pthread_setname_np(pthread_self(), shown.c_str());
#endif
}

extern "C" void* thread_entry(void* arg) {
    // Taking ownership first frees the Start, and the body's captures with it, on every way out of
    // this function.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    NAME = std::move(start->name);
    if (NAME) {
        name_os_thread(*NAME);
    }
    std::optional<std::any> panic = run_caught(start->body);
    // The owner's join waits in pthread_join, so this write is done before join reads the slot.
    if (start->joinable != nullptr) {
        *start->joinable = std::move(panic);
        return nullptr;
    }
    // The payload and the body are destroyed before the count drops, so once wait_detached returns
    // no part of the body is still being torn down.
    panic.reset();
    start.reset();
    Detached& d = detached();
    {
        std::lock_guard lock(d.mutex);
        --d.running;
    }
    d.ended.notify_all();
    return nullptr;
}

// Starts the thread; the error is the platform's description.
std::expected<pthread_t, std::string> start_thread(ThreadOptions& options,
                                                   std::move_only_function<void()> body,
                                                   std::optional<std::any>* joinable) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) {
        return std::unexpected(std::strerror(e));
    }
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } guard{&attr};
    if (options.stack_size != 0) {
        if (int e = pthread_attr_setstacksize(&attr, options.stack_size); e != 0) {
            return std::unexpected(std::strerror(e));
        }
    }
    // A detached thread gives back its resources when it ends, without anyone joining it.
    if (joinable == nullptr) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(body), joinable});
    pthread_t handle{};
    // If creation fails, the unique_ptr still owns the Start and frees it, and AttrGuard destroys
    // the attributes on every return.
    if (int e = pthread_create(&handle, &attr, thread_entry, start.get()); e != 0) {
        return std::unexpected(std::strerror(e));
    }
    start.release(); // the thread owns it now
    return handle;
}

} // namespace

std::optional<std::string> thread_name() {
    if (NAME) {
        return NAME;
    }
    if (on_main_thread()) {
        return "main";
    }
    return std::nullopt;
}

std::expected<Thread, std::string> Thread::spawn(ThreadOptions options,
                                                 std::move_only_function<void()> body) {
    auto state = std::make_unique<State>();
    // The slot's address is passed before the State moves into the Thread; moving a unique_ptr
    // keeps the object where it is, so the address stays valid.
    auto handle = start_thread(options, std::move(body), &state->panic);
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    state->handle = *handle;
    return Thread(std::move(state));
}

Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The old thread is joined before its handle is overwritten, and its panic, if any, is
        // dropped.
        if (state_ && !state_->joined) {
            (void)join();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Thread::~Thread() {
    if (state_ && !state_->joined) {
        (void)join();
    }
}

std::expected<void, std::any> Thread::join() {
    // A moved-from or already joined Thread reports success, so a panic is reported once, moved
    // out by the first join.
    if (!state_ || state_->joined) {
        return {};
    }
    pthread_join(state_->handle, nullptr);
    state_->joined = true;
    if (state_->panic) {
        return std::unexpected(std::move(*state_->panic));
    }
    return {};
}

std::expected<void, std::string> spawn_detached(ThreadOptions options,
                                                std::move_only_function<void()> body) {
    Detached& d = detached();
    {
        std::lock_guard lock(d.mutex);
        // Counted before the thread starts, so a wait_detached that runs during the start cannot
        // see zero too early.
        ++d.running;
    }
    auto handle = start_thread(options, std::move(body), nullptr);
    if (!handle) {
        {
            std::lock_guard lock(d.mutex);
            --d.running;
        }
        d.ended.notify_all();
        return std::unexpected(std::move(handle.error()));
    }
    return {};
}

bool wait_detached(std::chrono::milliseconds timeout) {
    Detached& d = detached();
    std::unique_lock lock(d.mutex);
    // The predicate is checked again after every wakeup, so spurious wakeups do not end the wait;
    // it is true at once when no thread runs.
    return d.ended.wait_for(lock, timeout, [&] { return d.running == 0; });
}

int run_main(const std::function<int()>& body) {
    int status = 0;
    // The lambda writes status by reference and runs on this thread, so status holds body's result
    // once run_caught returns.
    std::move_only_function<void()> wrapped = [&] { status = body(); };
    // Any panic or other exception gives 101, whatever status body had set.
    if (run_caught(wrapped)) {
        return 101;
    }
    return status;
}

} // namespace platform::panic
