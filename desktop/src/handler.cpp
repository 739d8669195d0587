/*
 * Routes the page's commands by name to coroutine tasks on the runtime, and each task turns its
 * command's result into one answer for the page. command_handler wraps each invoke call's resolver
 * in an Answer and passes it to dispatch. setup_hook starts the periodic update check once the
 * shell hands over its application.
 */
#include "handler.hpp"

#include <utility>

#include "connect.hpp"
#include "status.hpp"
#include "update.hpp"

namespace lanternfield_gui {
namespace {

using nlohmann::json;

// A command that succeeds with nothing answers null.
std::expected<json, std::string> as_answer(std::expected<void, std::string> result) {
    // A failure passes through unchanged as the page's error text.
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return json(nullptr);
}

// The tasks take their arguments by value, so that each lives in its own coroutine frame.
asio::awaitable<void> answer_status(Answer answer) {
    // status already yields a JSON value or an error text, so its result needs no conversion.
    answer(co_await status());
}

asio::awaitable<void> answer_connect(App app, Answer answer) {
    auto result = co_await connect(std::move(app));
    answer(as_answer(std::move(result)));
}

asio::awaitable<void> answer_update(App app, Answer answer) {
    auto result = co_await update(std::move(app));
    answer(as_answer(std::move(result)));
}

asio::awaitable<void> answer_open_screens(Answer answer) {
    answer(as_answer(co_await open_screens()));
}

asio::awaitable<void> answer_export(Export exported, Answer answer) {
    auto path = co_await show_export(std::move(exported));
    if (path) {
        answer(json(std::move(*path)));
    } else {
        answer(std::unexpected(std::move(path.error())));
    }
}

} // namespace

bool dispatch(std::string_view name, const App& app, const Answer& answer,
              platform::runtime::Runtime& runtime) {
    if (name == "status") {
        // The lambdas capture copies of answer and app, so each task keeps its own after dispatch
        // returns; the references passed to dispatch end with the call.
        runtime.spawn([answer] { return answer_status(answer); });
    } else if (name == "connect") {
        runtime.spawn([app, answer] { return answer_connect(app, answer); });
    } else if (name == "update") {
        runtime.spawn([app, answer] { return answer_update(app, answer); });
    } else if (name == "open_screens") {
        runtime.spawn([answer] { return answer_open_screens(answer); });
    } else if (name == "export_logs") {
        // The export is written here; only the opener's report is waited for on the run time.
        auto exported = export_logs();
        if (exported) {
            runtime.spawn([exported = std::move(*exported), answer] {
                return answer_export(exported, answer);
            });
        } else {
            answer(std::unexpected(std::move(exported.error())));
        }
    } else {
        // For an unknown name, answer is never called, and the false result leaves the reply to
        // the shell.
        return false;
    }
    return true;
}

platform::shell::CommandHandler command_handler(platform::runtime::Runtime& runtime) {
    return [&runtime](platform::shell::InvokeCall& call) {
        // Copies the call's resolve into the Answer, so the answer can still be given after the
        // call object is gone.
        const Answer answer = [resolve = call.resolve](std::expected<json, std::string> result) {
            resolve.answer(std::move(result));
        };
        return dispatch(call.command, App::of(call.app), answer, runtime);
    };
}

platform::shell::SetupHook setup_hook(platform::runtime::Runtime& runtime,
                                      std::chrono::steady_clock::duration first_check,
                                      std::chrono::steady_clock::duration check_period) {
    return [&runtime, first_check, check_period](
               platform::shell::Application application) -> std::expected<void, std::string> {
        runtime.spawn([app = App::of(application), first_check, check_period] {
            return update_check(app, first_check, check_period);
        });
        // The hook succeeds at once; the check runs later on the runtime, and its failures never
        // come back through this result.
        return {};
    };
}

} // namespace lanternfield_gui
