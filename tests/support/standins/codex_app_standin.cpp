// Plays the Codex desktop app in tests. Copied into a fake install tree under
// the app's own executable names (Codex.exe, ChatGPT.exe), it starts headless
// Chromium with the flags the launcher passes, on a page that looks like the
// Codex page, and lives exactly as long as Chromium does, so process discovery
// by image name and the DevTools endpoint are both real.
//
// Environment:
//   VV_STANDIN_CHROMIUM  the browser to run (default: chromium on PATH)
//   VV_STANDIN_PAGE      the page address (default: a data URL titled ChatGPT)
//   VV_STANDIN_ARGS_FILE when set, the received arguments are appended there, one per line
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

pid_t g_child = -1;

void forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> received(argv + 1, argv + argc);
    if (const char* f = std::getenv("VV_STANDIN_ARGS_FILE")) {
        std::ofstream out(f, std::ios::app);
        for (const auto& a : received) out << a << '\n';
        out << "--\n";
    }

    std::string browser = std::getenv("VV_STANDIN_CHROMIUM") ? std::getenv("VV_STANDIN_CHROMIUM") : "chromium";
    std::string page = std::getenv("VV_STANDIN_PAGE")
                           ? std::getenv("VV_STANDIN_PAGE")
                           : "data:text/html,<title>ChatGPT</title><body><div id=root>Codex stand-in</div></body>";

    std::vector<std::string> args = {browser,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
    bool has_user_data = false;
    std::string temp_profile;
    for (const auto& a : received) {
        // The flags Chromium understands are passed on; the Electron main-process
        // inspector flag has no browser equivalent.
        if (starts_with(a, "--inspect")) continue;
        if (starts_with(a, "--user-data-dir=")) has_user_data = true;
        if (starts_with(a, "--")) args.push_back(a);
    }
    if (!has_user_data) {
        char tmpl[] = "/tmp/vv-codex-standin-XXXXXX";
        if (char* d = ::mkdtemp(tmpl)) {
            temp_profile = d;
            args.push_back("--user-data-dir=" + temp_profile);
        }
    }
    args.push_back(page);

    struct sigaction sa {};
    sa.sa_handler = forward;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);

    g_child = ::fork();
    if (g_child < 0) {
        std::perror("fork");
        return 1;
    }
    if (g_child == 0) {
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        ::execvp(cargs[0], cargs.data());
        std::perror("exec chromium");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!temp_profile.empty()) {
        std::string cmd = temp_profile;  // removed without a shell
        pid_t rm = ::fork();
        if (rm == 0) {
            ::execlp("rm", "rm", "-rf", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (rm > 0) ::waitpid(rm, nullptr, 0);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
