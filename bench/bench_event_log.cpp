// The cost of one event-log line on one thread: `log_event` into the data
// folder of a home of its own (HOME set to a temporary folder), with a few
// fields as a request's line has them. Prints the best of the rounds per
// line, as the thread's CPU time (system calls included) and as wall time.
//
//   bench_event_log [--lines N] [--rounds R]
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/event_log.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 20000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--lines") lines = std::stoi(argv[i + 1]);
        if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    char folder[] = "/tmp/bench-event-log-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("HOME", folder, 1);
    const vv::Json fields = {{"route", "/v1/responses"}, {"status", 200}, {"model", "gpt-5"}, {"elapsed_ms", 812}};
    double best_cpu = 1e9, best_wall = 1e9;
    for (int r = 0; r < rounds; ++r) {
        (void)vv::support::log_event("bench.warm", fields);
        const double cpu = thread_cpu_seconds();
        const auto wall = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i) (void)vv::support::log_event("bench.line", fields);
        best_cpu = std::min(best_cpu, (thread_cpu_seconds() - cpu) / lines);
        best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count() / lines);
    }
    std::printf("one log line: %.2f us CPU, %.2f us wall (best of %d rounds of %d lines)\n", best_cpu * 1e6,
                best_wall * 1e6, rounds, lines);
    std::filesystem::remove_all(folder);
    return 0;
}
