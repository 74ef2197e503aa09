#pragma once
// Runs one step of a benchmark in a forked child, so that its peak resident
// size is its own, and prints its wall time and that peak.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace vv::bench {

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs f in a child and prints its wall time, peak resident size (and the
// growth over `idle_mib` when given) and the note f returns; gives the peak
// in MiB.
inline double measure(const std::string& name, const std::function<std::string()>& f, double idle_mib = 0) {
    std::fflush(stdout);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        double t0 = now_s();
        std::string note = f();
        std::string out = fmt::format("{:.3f}|{}", now_s() - t0, note);
        (void)!::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[512] = {0};
    std::string got;
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const double mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    auto bar = got.find('|');
    const std::string over = idle_mib > 0 ? fmt::format(" ({:+7.1f} over idle)", mib - idle_mib) : "";
    std::printf("%-36s %8s s   peak RSS %7.1f MiB%s   %s\n", name.c_str(), got.substr(0, bar).c_str(), mib,
                over.c_str(), bar == std::string::npos ? "" : got.substr(bar + 1).c_str());
    return mib;
}

}  // namespace vv::bench
