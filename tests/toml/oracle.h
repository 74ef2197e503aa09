#pragma once
// GoogleTest helpers over compare.h: toml++ reads the editor's text to the
// data the editor holds; the committed corpus of config.toml shapes.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "toml/compare.h"
#include "toml/document.h"

namespace vv::toml::testing {

inline ::testing::AssertionResult agrees_with_tomlpp(const Document& doc) {
    std::string text = doc.print();
    std::string err;
    auto t = tpp_parse(text, &err);
    if (!t && tpp_own_limit(err)) return ::testing::AssertionSuccess();  // nothing to compare with
    if (!t) return ::testing::AssertionFailure() << "toml++ refuses the text: " << err << "\n" << text;
    auto d = difference_from_tpp(text, *t, *doc.get({}));
    if (!d.empty()) return ::testing::AssertionFailure() << d << "\n" << text;
    return ::testing::AssertionSuccess();
}

// The corpus the fuzz targets start from: files of real-world config.toml shapes.
inline std::map<std::string, std::string> corpus() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VV_SOURCE_DIR) / "fuzz/corpus/toml")) {
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        out[e.path().filename().string()] = s.str();
    }
    return out;
}

}  // namespace vv::toml::testing
