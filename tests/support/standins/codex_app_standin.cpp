// Plays the Codex desktop app in tests. Copied into a fake install tree under
// the app's own executable names (Codex.exe, ChatGPT.exe), it starts headless
// Chromium with the flags the launcher passes, on a page that looks like the
// Codex page, and lives exactly as long as Chromium does, so process discovery
// by image name and the DevTools endpoint are both real.
//
// Environment:
//   VV_STANDIN_CHROMIUM    the browser to run (default: chromium on PATH)
//   VV_STANDIN_PAGE        the page address (default: a data URL titled ChatGPT)
//   VV_STANDIN_SERVED_PAGE when set, the HTML of a page the stand-in serves
//                          itself at https://chatgpt.com/, as the app's page
//                          at its chat origin: a real origin, so the page has
//                          local storage (a data URL has none). The browser
//                          resolves the host to the stand-in's own loopback
//                          server and accepts its certificate, made anew at
//                          each start; nothing leaves the machine.
//   VV_STANDIN_ARGS_FILE   when set, the received arguments are appended there, one per line
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

pid_t g_child = -1;

void forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

constexpr const char* kServedHost = "chatgpt.com";
constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// A key and a certificate for the served host, valid for a day.
SSL_CTX* served_tls_context() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kServedHost), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) return nullptr;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// One connection: the request head, then the page whatever was asked.
void serve_connection(SSL_CTX* ctx, int fd, const std::string* html) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < kRequestHeadLimit) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            bool page = starts_with(head, "GET / ") || starts_with(head, "GET /index.html ");
            std::string body = page ? *html : std::string("not found");
            std::string answer = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

// Serves the page on a loopback port of its own, one thread per connection
// (the browser keeps idle connections open beside the ones it uses). Returns
// the port, or 0 when the server could not be set up.
int start_page_server(const std::string* html) {
    SSL_CTX* ctx = served_tls_context();
    if (!ctx) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    std::thread([ctx, fd, html] {
        while (true) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            std::thread(serve_connection, ctx, c, html).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    // A browser that closes a connection of the page server while its answer
    // is written must not end the stand-in (and so orphan the browser).
    ::signal(SIGPIPE, SIG_IGN);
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
    static std::string served_html;
    std::string served_rule;
    if (const char* html = std::getenv("VV_STANDIN_SERVED_PAGE")) {
        served_html = html;
        int port = start_page_server(&served_html);
        if (port == 0) {
            std::fprintf(stderr, "codex_app_standin: the page server could not start\n");
            return 1;
        }
        served_rule = std::string("MAP ") + kServedHost + " 127.0.0.1:" + std::to_string(port);
        page = std::string("https://") + kServedHost + "/";
        args.push_back("--ignore-certificate-errors");
    }
    const std::string rules_flag = "--host-resolver-rules=";
    bool has_user_data = false;
    bool has_rules = false;
    std::string temp_profile;
    for (const auto& a : received) {
        // The flags Chromium understands are passed on; the Electron main-process
        // inspector flag has no browser equivalent.
        if (starts_with(a, "--inspect")) continue;
        if (starts_with(a, "--user-data-dir=")) has_user_data = true;
        if (starts_with(a, rules_flag.c_str()) && !served_rule.empty()) {
            // The served host first, then the rules the launcher asked for.
            args.push_back(rules_flag + served_rule + "," + a.substr(rules_flag.size()));
            has_rules = true;
            continue;
        }
        if (starts_with(a, "--")) args.push_back(a);
    }
    if (!served_rule.empty() && !has_rules) args.push_back(rules_flag + served_rule);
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
