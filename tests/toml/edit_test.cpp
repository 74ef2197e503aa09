// Edits on real-world config.toml shapes, each a before/edit/after triple
// compared byte for byte. Every result must also parse with toml++ to the data
// the editor holds, and a fresh parse of the printed text must see the same
// tables of the same kinds as the edited document.

#include <functional>

#include <gtest/gtest.h>

#include "toml/document.h"
#include "toml/oracle.h"

namespace vv::toml {
namespace {

using testing::agrees_with_tomlpp;

using Edit = std::function<Status(Document&)>;

struct Case {
    const char* name;
    std::string before;
    Edit edit;
    std::string after;
};

Value str(std::string s) { return Value::string(std::move(s)); }

Edit set(Path p, Value v, NewTables t = NewTables::Standard) {
    return [=](Document& d) { return d.set(p, v, t); };
}
Edit remove(Path p) {
    return [=](Document& d) -> Status {
        if (!d.remove(p)) return fail("nothing removed");
        return {};
    };
}
Edit ensure(Path p) {
    return [=](Document& d) -> Status {
        auto k = d.ensure_table(p);
        if (!k) return std::unexpected(k.error());
        return {};
    };
}
Edit standard(Path p) {
    return [=](Document& d) { return d.make_standard(p); };
}
Edit rename(Path p, std::string k) {
    return [=](Document& d) { return d.rename(p, k); };
}
Edit copy(std::string src, Path from, Path to) {
    return [=](Document& d) -> Status {
        auto s = Document::parse(src);
        if (!s) return std::unexpected(s.error());
        return d.copy_from(*s, from, to);
    };
}
Edit both(Edit a, Edit b) {
    return [=](Document& d) -> Status {
        if (auto st = a(d); !st) return st;
        return b(d);
    };
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.before);
    ASSERT_TRUE(doc) << doc.error().message();
    auto st = c.edit(*doc);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(doc->print(), c.after);
    EXPECT_TRUE(agrees_with_tomlpp(*doc));
    auto fresh = Document::parse(doc->print());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(testing::structure_difference(*doc, *fresh), "");
    EXPECT_EQ(doc->get({}), fresh->get({}));
}

TEST(TomlEdit, TopLevelKeys) {
    const Case cases[] = {
        {"replacing keeps the key, spacing and comment",
         "# c\nmodel_provider  =  \"old\"   # chosen\n\n[model_providers.old]\nname = \"x\"\n",
         set({"model_provider"}, str("new")),
         "# c\nmodel_provider  =  \"new\"   # chosen\n\n[model_providers.old]\nname = \"x\"\n"},
        {"a new key goes after the top-level keys, before the first header",
         "model = \"a\"\n\n[t]\nx = 1\n", set({"model_provider"}, str("p")),
         "model = \"a\"\nmodel_provider = \"p\"\n\n[t]\nx = 1\n"},
        {"the first top-level key goes between the file's comment and the header's",
         "# Codex\n\n# about t\n[t]\nx = 1\n", set({"model"}, str("m")),
         "# Codex\n\nmodel = \"m\"\n\n# about t\n[t]\nx = 1\n"},
        {"a header at the very start", "[t]\nx = 1\n", set({"model"}, str("m")), "model = \"m\"\n\n[t]\nx = 1\n"},
        {"an empty document", "", set({"model"}, str("m")), "model = \"m\"\n"},
        {"a document without a final line ending", "a = 1", set({"b"}, Value::integer(2)), "a = 1\nb = 2\n"},
        {"a document of comments only", "# only\n# here", set({"k"}, str("v")), "# only\n# here\nk = \"v\"\n"},
        {"CRLF line endings are used for new lines", "a = 1\r\n[t]\r\nx = 1\r\n", set({"b"}, Value::integer(2)),
         "a = 1\r\nb = 2\r\n[t]\r\nx = 1\r\n"},
        {"a byte-order mark stays first", "\xEF\xBB\xBF[t]\nx = 1\n", set({"k"}, Value::integer(1)),
         "\xEF\xBB\xBFk = 1\n\n[t]\nx = 1\n"},
        {"a key inside a multi-line string is not a key",
         "p = \"\"\"\nmodel = 1\n[x]\n\"\"\"\n", set({"model"}, Value::integer(2)),
         "p = \"\"\"\nmodel = 1\n[x]\n\"\"\"\nmodel = 2\n"},
        {"values of every kind the editor writes", "",
         [](Document& d) -> Status {
             Value::Table inl = {{"a", Value::integer(1)}, {"b c", Value::boolean(true)}};
             for (auto [k, v] : std::vector<std::pair<std::string, Value>>{
                      {"s", str("q\"b\\n\nt\tu\x01é")},
                      {"i", Value::integer(-9223372036854775807 - 1)},
                      {"f", Value::floating(0.1)},
                      {"g", Value::floating(1e300)},
                      {"h", Value::floating(3)},
                      {"b", Value::boolean(false)},
                      {"arr", Value::array({Value::integer(1), str("x"), Value::array({})})},
                      {"tab", Value::table(inl)},
                      {"empty", Value::table({})},
                  })
                 if (auto st = d.set({k}, v); !st) return st;
             return {};
         },
         "s = \"q\\\"b\\\\n\\nt\\tu\\u0001é\"\ni = -9223372036854775808\nf = 0.1\ng = 1e+300\nh = 3.0\nb = false\n"
         "arr = [1, \"x\", []]\ntab = { a = 1, \"b c\" = true }\nempty = {}\n"},
        {"replacing a table by a value", "[a]\nx = 1\n", set({"a"}, Value::integer(1)), "a = 1\n"},
        {"replacing a value by an inline table", "a = 1 # c\n", set({"a"}, Value::table({{"x", Value::integer(1)}})),
         "a = { x = 1 } # c\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(TomlEdit, KeysInTables) {
    const Case cases[] = {
        {"after the table's last key, before the next header's comments",
         "[a]\nx = 1\n# about b\n[b]\n", set({"a", "y"}, Value::integer(2)),
         "[a]\nx = 1\ny = 2\n# about b\n[b]\n"},
        {"indentation follows the table's keys", "[a]\n  x = 1\n", set({"a", "y"}, Value::integer(2)),
         "[a]\n  x = 1\n  y = 2\n"},
        {"a dotted-key table grows beside its own lines",
         "model_providers.p.name = \"p\"\nother = 1\n\n[t]\n", set({"model_providers", "p", "base_url"}, str("u")),
         "model_providers.p.name = \"p\"\nmodel_providers.p.base_url = \"u\"\nother = 1\n\n[t]\n"},
        {"a dotted-key table keeps its quoting", "[t]\n\"a b\".x = 1\n", set({"t", "a b", "y"}, Value::integer(2)),
         "[t]\n\"a b\".x = 1\n\"a b\".y = 2\n"},
        {"an inline table grows inside its braces", "p = { name = \"x\" }\n", set({"p", "base_url"}, str("u")),
         "p = { name = \"x\", base_url = \"u\" }\n"},
        {"an empty inline table", "p = {}\n", set({"p", "k"}, Value::integer(1)), "p = { k = 1 }\n"},
        {"a dotted table inside an inline table", "p = { a.x = 1 }\n", set({"p", "a", "y"}, Value::integer(2)),
         "p = { a.x = 1, a.y = 2 }\n"},
        {"an implicit table gets a header before its first sub-table",
         "model = \"m\"\n\n# providers\n[model_providers.a]\nbase_url = \"a\"\n", set({"model_providers", "k"}, Value::integer(1)),
         "model = \"m\"\n\n[model_providers]\nk = 1\n\n# providers\n[model_providers.a]\nbase_url = \"a\"\n"},
        {"missing tables become a header after the last section", "model = \"m\"\n",
         set({"model_providers", "relay", "base_url"}, str("u")),
         "model = \"m\"\n\n[model_providers.relay]\nbase_url = \"u\"\n"},
        {"a new sub-table follows its parent's last sub-table",
         "[model_providers.a]\nx = 1\n\n[model_providers.b]\nx = 2\n\n[profiles.p]\n",
         set({"model_providers", "c", "x"}, Value::integer(3)),
         "[model_providers.a]\nx = 1\n\n[model_providers.b]\nx = 2\n\n[model_providers.c]\nx = 3\n\n[profiles.p]\n"},
        {"missing tables written inline, before the first header", "model = \"m\"\n\n[t]\n",
         set({"model_providers", "vandrel-vivaze-relay", "experimental_bearer_token"}, str("tok"), NewTables::Inline),
         "model = \"m\"\nmodel_providers = { vandrel-vivaze-relay = { experimental_bearer_token = \"tok\" } }\n\n[t]\n"},
        {"inline below an existing implicit table", "[model_providers.x]\nname = \"x\"\n",
         set({"model_providers", "id", "experimental_bearer_token"}, str("t"), NewTables::Inline),
         "[model_providers]\nid = { experimental_bearer_token = \"t\" }\n\n[model_providers.x]\nname = \"x\"\n"},
        {"inline below an existing inline table", "model_providers = { a = {} }\n",
         set({"model_providers", "b", "token"}, str("t"), NewTables::Inline),
         "model_providers = { a = {}, b = { token = \"t\" } }\n"},
        {"standard tables below an inline table are written inline", "model_providers = { a = {} }\n",
         set({"model_providers", "b", "token"}, str("t")), "model_providers = { a = {}, b = { token = \"t\" } }\n"},
        {"keys that need quotes", "",
         set({"model_providers", "my relay.v2", "experimental_bearer_token"}, str("sk-\"x\"\\")),
         "[model_providers.\"my relay.v2\"]\nexperimental_bearer_token = \"sk-\\\"x\\\"\\\\\"\n"},
        {"a header keeps its quoting for new sub-tables", "[\"model_providers\"]\n",
         set({"model_providers", "r", "x"}, Value::integer(1)), "[\"model_providers\"]\n\n[\"model_providers\".r]\nx = 1\n"},
        {"a key in an array-of-tables section is not reachable; the table is new",
         "[[a]]\nx = 1\n", set({"b", "y"}, Value::integer(1)), "[[a]]\nx = 1\n\n[b]\ny = 1\n"},
        {"a table inside a dotted table", "a.b = 1\n", ensure({"a", "c"}), "a.b = 1\n\n[a.c]\n"},
        {"ensure in an empty document", "", ensure({"t"}), "[t]\n"},
        {"ensure keeps trailing comments above the new header", "a = 1\n# end", ensure({"t"}), "a = 1\n# end\n\n[t]\n"},
        {"ensure an existing table changes nothing", "t = { a = 1 }\n", ensure({"t"}), "t = { a = 1 }\n"},
        {"CRLF in new sections", "a = 1\r\n", ensure({"t", "u"}), "a = 1\r\n\r\n[t.u]\r\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(TomlEdit, Removal) {
    const Case cases[] = {
        {"a key takes its comment lines; a detached comment stays",
         "# file\n\n# the model\nmodel = \"m\"\nother = 1\n", remove({"model"}), "# file\n\nother = 1\n"},
        {"a table with its sub-tables", "a = 1\n\n[t]\nx = 1\n\n[t.sub]\ny = 1\n\n[u]\nz = 1\n", remove({"t"}),
         "a = 1\n\n[u]\nz = 1\n"},
        {"every line of a dotted-key table", "p.a = 1\nq = 2\np.b = 3\n", remove({"p"}), "q = 2\n"},
        {"a middle entry of an inline table", "p = { a = 1, b = 2, c = 3 }\n", remove({"p", "b"}),
         "p = { a = 1, c = 3 }\n"},
        {"the first entry of an inline table", "p = { a = 1, b = 2 }\n", remove({"p", "a"}), "p = { b = 2 }\n"},
        {"the last entry of an inline table", "p = {a = 1, b = 2}\n", remove({"p", "b"}), "p = {a = 1}\n"},
        {"the only entry of an inline table", "p = { a = 1 }\n", remove({"p", "a"}), "p = {}\n"},
        {"dotted entries inside an inline table", "p = { a.x = 1, b = 2, a.y = 3 }\n", remove({"p", "a"}),
         "p = { b = 2 }\n"},
        {"an array of tables with the sub-tables of its elements",
         "[[s]]\nn = 1\n[s.o]\nx = 1\n[[s]]\nn = 2\n[t]\n", remove({"s"}), "[t]\n"},
        {"the last line without a line ending", "a = 1\nb = 2", remove({"b"}), "a = 1\n"},
        {"a table whose comment is attached", "a = 1\n\n# about t\n[t]\nx = 1\n\n[u]\n", remove({"t"}),
         "a = 1\n\n[u]\n"},
        {"a table of the CRLF corpus keeps CRLF", "a = 1\r\n\r\n[t]\r\nx = 1\r\n\r\n[u]\r\ny = 2\r\n", remove({"t"}),
         "a = 1\r\n\r\n[u]\r\ny = 2\r\n"},
        {"a multi-line string that holds header-like lines goes whole",
         "p = \"\"\"\n[t]\nx = 1\n\"\"\"\n[t]\nx = 2\n", remove({"p"}), "[t]\nx = 2\n"},
        {"the key of an implicit table's child", "m = 1\n[n.a]\nx = 1\n", remove({"n", "a"}), "m = 1\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(TomlEdit, RemovalTidiesTablesThatOnlyExistedThroughTheirKeys) {
    auto doc = Document::parse("a.b = 1\nc = 2\n[n.a]\nx = 1\n[d]\n");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->remove({"a", "b"}));
    EXPECT_FALSE(doc->contains({"a"}));
    EXPECT_TRUE(doc->remove({"n", "a"}));
    EXPECT_FALSE(doc->contains({"n"}));
    EXPECT_FALSE(doc->remove({"missing"}));
    EXPECT_FALSE(doc->remove({"c", "x"}));
    EXPECT_EQ(doc->print(), "c = 2\n[d]\n");
    // A dotted table left with only a sub-table is implicit from then on.
    auto d2 = Document::parse("a.b = 1\n[a.c]\nx = 1\n");
    ASSERT_TRUE(d2);
    EXPECT_TRUE(d2->remove({"a", "b"}));
    EXPECT_EQ(d2->kind({"a"}), Kind::ImplicitTable);
    EXPECT_EQ(d2->print(), "[a.c]\nx = 1\n");
}

TEST(TomlEdit, InlineToStandard) {
    const Case cases[] = {
        {"a top-level inline table becomes a header after the top-level keys; entries stay inline",
         "model_providers = { relay = { name = \"R\" }, other = { name = \"O\" } }  # providers\nmodel = \"m\"\n\n[t]\n",
         standard({"model_providers"}),
         "model = \"m\"\n\n[model_providers]  # providers\nrelay = { name = \"R\" }\nother = { name = \"O\" }\n\n[t]\n"},
        {"the comment above goes to the header", "# the providers\np = { a = 1, b.c = \"x\" }\n", standard({"p"}),
         "# the providers\n[p]\na = 1\nb.c = \"x\"\n"},
        {"inside a standard table", "[t]\np = { a = 1 }\nq = 2\n\n[u]\n", standard({"t", "p"}),
         "[t]\nq = 2\n\n[t.p]\na = 1\n\n[u]\n"},
        {"a provider entry below a standard table", "[model_providers]\nr = { base_url = \"u\" }\n",
         both(standard({"model_providers", "r"}), set({"model_providers", "r", "name"}, str("r"))),
         "[model_providers]\n\n[model_providers.r]\nbase_url = \"u\"\nname = \"r\"\n"},
        {"an empty inline table", "p = {}\n[t]\n", standard({"p"}), "[p]\n[t]\n"},
        {"CRLF", "p = { a = 1 }\r\nq = 1\r\n", standard({"p"}), "q = 1\r\n\r\n[p]\r\na = 1\r\n"},
    };
    for (const auto& c : cases) check(c);

    auto doc = Document::parse("a.p = { x = 1 }\n");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->make_standard({"a", "p"}));
    EXPECT_EQ(doc->print(), "[a.p]\nx = 1\n");
    EXPECT_EQ(doc->kind({"a"}), Kind::ImplicitTable);

    auto bad = Document::parse("p = { q = { r = 1 } }\nv = 1\n");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->make_standard({"p", "q"}));
    EXPECT_FALSE(bad->make_standard({"v"}));
    EXPECT_FALSE(bad->make_standard({"missing"}));
}

TEST(TomlEdit, Rename) {
    const Case cases[] = {
        {"a table with its sub-tables",
         "[model_providers.openai]\nname = \"o\"\n\n[model_providers.openai.headers]\nx = \"1\"\n\n[profiles.p]\n"
         "model_provider = \"openai\"\n",
         rename({"model_providers", "openai"}, "openai-custom"),
         "[model_providers.openai-custom]\nname = \"o\"\n\n[model_providers.openai-custom.headers]\nx = \"1\"\n\n"
         "[profiles.p]\nmodel_provider = \"openai\"\n"},
        {"dotted keys", "model_providers.openai.base_url = \"u\"\nmodel_providers.openai.name = \"n\"\n",
         rename({"model_providers", "openai"}, "openai-custom"),
         "model_providers.openai-custom.base_url = \"u\"\nmodel_providers.openai-custom.name = \"n\"\n"},
        {"an inline entry", "model_providers = { openai = { base_url = \"u\" } }\n",
         rename({"model_providers", "openai"}, "my id"), "model_providers = { \"my id\" = { base_url = \"u\" } }\n"},
        {"a table named by dotted keys in its parent's section", "[m]\nopenai.x = 1\n[m.openai.sub]\ny = 2\n",
         rename({"m", "openai"}, "o2"), "[m]\no2.x = 1\n[m.o2.sub]\ny = 2\n"},
        {"a plain key", "a = 1 # c\n", rename({"a"}, "b"), "b = 1 # c\n"},
        {"an array of tables", "[[s]]\nn = 1\n[s.o]\n[[s]]\n", rename({"s"}, "t"), "[[t]]\nn = 1\n[t.o]\n[[t]]\n"},
    };
    for (const auto& c : cases) check(c);

    auto doc = Document::parse("a = 1\nb = 2\n");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->rename({"a"}, "b"));
    EXPECT_FALSE(doc->rename({"x"}, "y"));
    EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(doc->rename({"a"}, "c"));
    EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"c", "b"}));
}

TEST(TomlEdit, CopyFromAnotherDocument) {
    const std::string docs_src = "[mcp_servers.docs]\ncommand = \"x\"  # the server\n\n[mcp_servers.docs.env]\nA = \"1\"\n";
    const Case cases[] = {
        {"a table with its sub-tables goes after the parent's last section",
         "[mcp_servers.other]\ncommand = \"o\"\n\n[profiles.p]\n",
         copy(docs_src, {"mcp_servers", "docs"}, {"mcp_servers", "docs"}),
         "[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.docs]\ncommand = \"x\"  # the server\n\n"
         "[mcp_servers.docs.env]\nA = \"1\"\n\n[profiles.p]\n"},
        {"into an inline table it is written inline", "mcp_servers = { a = { command = \"a\" } }\n",
         copy(docs_src, {"mcp_servers", "docs"}, {"mcp_servers", "docs"}),
         "mcp_servers = { a = { command = \"a\" }, docs = { command = \"x\", env = { A = \"1\" } } }\n"},
        {"a value keeps its comments", "[t]\nx = 1\n",
         copy("# why\nmodel = \"m\"  # note\n", {"model"}, {"t", "model"}),
         "[t]\nx = 1\n# why\nmodel = \"m\"  # note\n"},
        {"a value replaces a value in place", "a = 1  # keep\nb = 2\n", copy("a = [1, 2]\n", {"a"}, {"a"}),
         "a = [1, 2]  # keep\nb = 2\n"},
        {"a dotted-key table under another name", "[t]\n",
         copy("mcp.x.command = \"c\"\nmcp.x.args = [\"a\"]\nmcp.y = 1\n", {"mcp", "x"}, {"t", "y"}),
         "[t]\ny.command = \"c\"\ny.args = [\"a\"]\n"},
        {"an array of tables", "a = 1\n", copy("[[s]]\nn = 1\n[s.o]\nx = 1\n[[s]]\nn = 2\n", {"s"}, {"s"}),
         "a = 1\n\n[[s]]\nn = 1\n\n[s.o]\nx = 1\n\n[[s]]\nn = 2\n"},
        {"a table replaces a value", "x = 1\n", copy("[x]\na = 1\n", {"x"}, {"x"}), "[x]\na = 1\n"},
        {"a table from a text without a final line ending", "", copy("[t]\na = 1", {"t"}, {"t"}), "[t]\na = 1\n"},
    };
    for (const auto& c : cases) check(c);

    auto doc = Document::parse("[a]\nx = 1\n");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->copy_from(*doc, {"a"}, {"b"}));
    EXPECT_EQ(doc->print(), "[a]\nx = 1\n\n[b]\nx = 1\n");
    EXPECT_FALSE(doc->copy_from(*doc, {"missing"}, {"c"}));
    EXPECT_FALSE(doc->copy_from(*doc, {"a"}, {"a", "x", "y"}));
}

// New sections and lines that keep landing in the same spot use up the room
// between their neighbours' ordinals; the document order must survive that.
TEST(TomlEdit, ManyInsertionsAtOnePlaceKeepDocumentOrder) {
    auto doc = Document::parse("g.a = 0\nlast = 1\n\n[p.first]\n\n[q]\n");
    ASSERT_TRUE(doc);
    std::string expected_sections = "\n[p.first]\n";
    std::string expected_top = "g.a = 0\n";
    for (int i = 0; i < 100; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_TRUE(doc->ensure_table({"p", k}));
        ASSERT_TRUE(doc->set({"g", k}, Value::integer(i)));
        expected_sections += "\n[p." + k + "]\n";
        expected_top += "g." + k + " = " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(doc->print(), expected_top + "last = 1\n" + expected_sections + "\n[q]\n");
    auto fresh = Document::parse(doc->print());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(testing::structure_difference(*doc, *fresh), "");
    EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"g", "last", "p", "q"}));
}

TEST(TomlEdit, RefusedEditsChangeNothing) {
    const std::string text = "v = 1\n[[arr]]\nx = 1\n";
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->set({"v", "x"}, Value::integer(1)));
    EXPECT_FALSE(doc->set({"arr", "y"}, Value::integer(1)));
    EXPECT_FALSE(doc->set({}, Value::integer(1)));
    EXPECT_FALSE(doc->set({"s"}, str("\xFF")));
    EXPECT_FALSE(doc->set({"\xFF"}, str("x")));
    EXPECT_FALSE(doc->set({"t"}, Value::table({{"a", Value::integer(1)}, {"a", Value::integer(2)}})));
    EXPECT_FALSE(doc->ensure_table({"v", "t"}));
    EXPECT_FALSE(doc->ensure_table({"arr", "t"}));
    EXPECT_EQ(doc->print(), text);
}

// The sequence of edits the settings patch makes on a relay profile's text.
TEST(TomlEdit, BearerTokenCompletionKeepsTheUsersText) {
    const std::string before =
        "# my relay\nmodel = \"gpt-5\"\nmodel_provider = \"relay\"\n\n[model_providers.relay] # main\nname = \"Relay\"\n"
        "base_url = \"https://relay.example/v1\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
    auto doc = Document::parse(before);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->set({"model_provider"}, str("relay")));
    ASSERT_TRUE(doc->set({"model_providers", "relay", "experimental_bearer_token"}, str("sk-1"), NewTables::Inline));
    EXPECT_EQ(doc->print(),
              "# my relay\nmodel = \"gpt-5\"\nmodel_provider = \"relay\"\n\n[model_providers.relay] # main\nname = \"Relay\"\n"
              "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"sk-1\"\n\n[mcp_servers.docs]\n"
              "command = \"npx\"\n");
    EXPECT_TRUE(agrees_with_tomlpp(*doc));
}

}  // namespace
}  // namespace vv::toml
