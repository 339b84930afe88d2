#include "dialogue/raw_mode.h"
#include "host/signals.h"
#include "release/http.h"
#include "run/cli.h"
#include "run/deploy.h"
#include "run/failure.h"
#include "settings/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <new>

namespace {

// With 0, 1 or 2 closed, the next file opened would take its number and receive the output
// meant for the terminal; hold them with /dev/null instead.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int held = open("/dev/null", O_RDWR);
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
        }
    }
}

// A failed allocation anywhere, inside a C library's callback too, ends the run as a fatal stop
// rather than as an exception that unwinds into an abort and a core dump.
[[noreturn]] void out_of_memory() {
    restore_terminal_now();  // a prompt may hold it in raw mode
    fatal_stop_without_allocating("Out of memory");
}

}  // namespace

int main(int argc, char** argv) {
    ensure_standard_streams();
    std::set_new_handler(out_of_memory);
    // A closed output (a pipe into head, a quit pager) and a file-size limit are failed writes
    // that the run reports, not signals that end it wherever it is.
    ignore_write_signals();
    silence_logging();
    ParseResult parsed =
        parse_args(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    if (auto runtime = init_http_runtime(); !runtime) fatal_stop(runtime.error());
    return run_deployment(std::get<Args>(parsed));
}
