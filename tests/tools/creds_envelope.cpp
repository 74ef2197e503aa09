// Drives the credential store for the end-to-end tests:
//   vvtool_creds_envelope encrypt <store>   payload JSON on stdin -> store
//   vvtool_creds_envelope decrypt <store>   store -> compact payload JSON on stdout
//   vvtool_creds_envelope stash <store> <account> [label]   auth.json text on stdin
// The key material comes from VANDREL_CREDENTIAL_KEYS_FILE like the launcher's.
// Failures print the user-facing text on stderr and exit with 1.
#include <iostream>
#include <iterator>
#include <string>

#include "support/credentials.h"
#include "support/credentials_store.h"

int main(int argc, char** argv) {
    using namespace vv::support;
    if (argc < 3) {
        std::cerr << "usage: vvtool_creds_envelope encrypt|decrypt <store> | stash <store> <account> [label]\n";
        return 2;
    }
    std::string command = argv[1];
    std::filesystem::path store = argv[2];
    if (command == "encrypt") {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto payload = credentials_payload_parse(input);
        if (!payload) {
            std::cerr << payload.error().user_text_for_tests() << "\n";
            return 1;
        }
        auto st = encrypt_credentials_file(store, *payload);
        if (!st) {
            std::cerr << st.error().user_text_for_tests() << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "decrypt") {
        auto payload = decrypt_credentials_file(store);
        if (!payload) {
            std::cerr << payload.error().user_text_for_tests() << "\n";
            return 1;
        }
        auto text = credentials_payload_serialize(*payload);
        if (!text) {
            std::cerr << text.error().user_text_for_tests() << "\n";
            return 1;
        }
        std::cout << *text;
        return 0;
    }
    if (command == "stash" && (argc == 4 || argc == 5)) {
        std::string auth((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::optional<std::string_view> label;
        if (argc == 5) label = argv[4];
        auto st = credentials_stash_official_auth(store, argv[3], label, auth);
        if (!st) {
            std::cerr << st.error().user_text_for_tests() << "\n";
            return 1;
        }
        return 0;
    }
    std::cerr << "unknown command " << command << "\n";
    return 2;
}
