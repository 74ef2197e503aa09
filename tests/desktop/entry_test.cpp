// The freedesktop entry points: written where the XDG folders say, accepted by
// desktop-file-validate, and removed without a trace.
#include "desktop/entry.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::desktop {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::write_text;

// desktop-file-validate's verdict: empty when the file is valid.
std::string validate(const fs::path& file) {
    platform::RunOptions o;
    o.spawn.stderr_mode = platform::ChildStream::Pipe;
    auto run = platform::run_program("desktop-file-validate", {file.string()}, o);
    if (!run) return "cannot run desktop-file-validate: " + run.error().message();
    if (!run->status.success() || run->stdout_bytes.find("error") != std::string::npos)
        return run->stdout_bytes.empty() ? "rejected" : run->stdout_bytes;
    return {};
}

TEST(DesktopEntry, InstallWritesValidEntries) {
    ScopedHome home;
    ScopedEnv desk("XDG_DESKTOP_DIR", std::nullopt);
    // Program paths with characters an Exec line must quote.
    const fs::path programs = home.path() / "Programs $HOME \"x\" 100%" / "bin";
    write_text(programs / "vandrel-vivaze", "#!/bin/sh\n");
    write_text(programs / "vandrel-vivaze-manager", "#!/bin/sh\n");

    EntryInstall install{home.path() / "Desktop", programs / "vandrel-vivaze", programs / "vandrel-vivaze-manager"};
    ASSERT_TRUE(desktop_integration_install(install));
    auto where = entry_locations();
    ASSERT_TRUE(where);
    EXPECT_EQ(where->applications, home.path() / ".local/share/applications");
    const fs::path shortcut = home.path() / "Desktop" / std::string(kShortcutFileName);
    const fs::path handler = where->applications / std::string(kUrlHandlerFileName);
    const fs::path uninstall = where->applications / std::string(kUninstallFileName);
    for (const auto& f : {shortcut, handler, uninstall}) {
        SCOPED_TRACE(f.string());
        ASSERT_TRUE(fs::exists(f));
        EXPECT_EQ(validate(f), "");
    }
    EXPECT_NE(read_text(shortcut).find("\nExec=" + *desktop_exec_arg((programs / "vandrel-vivaze").string()) + "\n"),
              std::string::npos)
        << read_text(shortcut);
    EXPECT_NE(read_text(handler).find("MimeType=x-scheme-handler/vandrel-vivaze;"), std::string::npos);
    EXPECT_EQ(read_text(home.path() / ".config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/vandrel-vivaze=vandrel-vivaze-url-handler.desktop;\n");
    // Installing again changes nothing.
    ASSERT_TRUE(desktop_integration_install(install));
    EXPECT_EQ(validate(shortcut), "");
}

TEST(DesktopEntry, TheUsersOwnAssociationsStay) {
    ScopedHome home;
    const std::string mine =
        "# my associations\n[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/vandrel-vivaze=old.desktop;\n"
        "\n[Added Associations]\nimage/png=gimp.desktop;\n";
    write_text(home.path() / ".config/mimeapps.list", mine);
    EntryInstall install{home.path() / "Desktop", "/opt/vv/vandrel-vivaze", "/opt/vv/vandrel-vivaze-manager"};
    ASSERT_TRUE(desktop_integration_install(install));
    EXPECT_EQ(read_text(home.path() / ".config/mimeapps.list"),
              "# my associations\n[Default Applications]\ntext/html=firefox.desktop;\n"
              "x-scheme-handler/vandrel-vivaze=vandrel-vivaze-url-handler.desktop;\n"
              "\n[Added Associations]\nimage/png=gimp.desktop;\n");
}

TEST(DesktopEntry, MimeappsEdits) {
    struct Case {
        std::string text, handler, want;
    };
    const std::string mime = "x-scheme-handler/vv";
    const Case cases[] = {
        {"", "h.desktop", "[Default Applications]\nx-scheme-handler/vv=h.desktop;\n"},
        {"[Added Associations]\na=b;", "h.desktop",
         "[Added Associations]\na=b;\n\n[Default Applications]\nx-scheme-handler/vv=h.desktop;\n"},
        // the line of another section with the same key is not ours to change
        {"[Added Associations]\nx-scheme-handler/vv=keep;\n[Default Applications]\n x-scheme-handler/vv = old;\n",
         "h.desktop", "[Added Associations]\nx-scheme-handler/vv=keep;\n[Default Applications]\nx-scheme-handler/vv=h.desktop;\n"},
        {"[Default Applications]\nx-scheme-handler/vv=h.desktop;\nx-scheme-handler/vvx=o;\n", "",
         "[Default Applications]\nx-scheme-handler/vvx=o;\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeapps_with_default(c.text, mime, c.handler), c.want) << c.text;
}

TEST(DesktopEntry, ExecArguments) {
    struct Case {
        std::string arg;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/usr/bin/vv", "/usr/bin/vv"},
        {"/a b/vv", "\"/a b/vv\""},
        {"/a\"b$c`d\\e", "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
        {"/100%/vv", "/100%%/vv"},
        {"", "\"\""},
        {"/a\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = desktop_exec_arg(c.arg);
        if (!c.want)
            EXPECT_FALSE(got) << c.arg;
        else
            EXPECT_EQ(got.value_or("<error>"), *c.want) << c.arg;
    }
}

TEST(DesktopEntry, DesktopFolder) {
    ScopedHome home;
    {
        ScopedEnv d("XDG_DESKTOP_DIR", "/somewhere/Desk");
        EXPECT_EQ(desktop_folder_path().value_or(""), fs::path("/somewhere/Desk"));
    }
    ScopedEnv d("XDG_DESKTOP_DIR", std::nullopt);
    EXPECT_EQ(desktop_folder_path().value_or(""), home.path() / "Desktop");
    write_text(home.path() / ".config/user-dirs.dirs", "# generated\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(desktop_folder_path().value_or(""), home.path() / "Schreibtisch");
}

}  // namespace
}  // namespace vv::desktop
