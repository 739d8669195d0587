// The process entry point: every panic that reaches here ends the process with 101.
#include "main.hpp"
#include "platform/panic.hpp"

int main() {
    return platform::panic::run_main([] {
        lanternfield_gui::main();
        return 0;
    });
}
