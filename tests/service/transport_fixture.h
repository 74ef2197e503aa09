#pragma once
// The API transport configured for tests: the vendor's hosts are test names
// (api-a.test, ...), route "hk" is the Node CONNECT proxy with a password made
// at its start, and the proxy CA is the one it generated. Set up once per test
// process, before the configuration is first used.
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/fake_peers.h"
#include "service/api_transport.h"
#include "testlib/fixtures.h"

namespace vv::testlib {

inline FakePeers& transport_peers() {
    static FakePeers* peers = [] {
        auto* p = new FakePeers();
        nlohmann::json cfg = {
            {"allowed_hosts", {"api-a.test", "api-b.test", "gw.api-a.test", "api-c.test", "api-d.test", "api-e.test"}},
            {"routes",
             {{{"id", "hk"}, {"name", "香港线路"}, {"proxy_url", p->proxy_url()}, {"username", p->proxy_user()},
               {"password", p->proxy_pass()}},
              {{"id", "us"}, {"name", "美国线路"}, {"proxy_url", "https://localhost:1"}, {"username", "vandrel_api_us"},
               {"password", "unused-password-unused-password-unused-pass"}},
              {{"id", "broken"}, {"name", "x"}, {"proxy_url", "::not a url"}, {"username", "u"}, {"password", "p"}}}},
            {"proxy_ca_pem", read_text(p->ca_path())},
            {"note", "other keys are ignored"}};
        static TempDir dir;
        write_text(dir / "api-transport.json", cfg.dump(2));
        ::setenv(service::kTransportConfigEnv, (dir / "api-transport.json").c_str(), 1);
        // The fake gateways behind the route proxy carry certificates of the
        // test authority, which stands in for a public root here: the route
        // proxy's own authority never vouches for them.
        std::string roots = read_text("/etc/ssl/certs/ca-certificates.crt");
        if (!roots.empty() && roots.back() != '\n') roots += '\n';
        write_text(dir / "system-roots.pem", roots + read_text(p->ca_path()));
        ::setenv("SSL_CERT_FILE", (dir / "system-roots.pem").c_str(), 1);
        return p;
    }();
    return *peers;
}

}  // namespace vv::testlib
