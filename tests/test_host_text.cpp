// The text layer of tavi-host on its own: the JSON writer (every document
// it makes must parse, and strings must come back as the characters they
// stand for), terminal text in UTF-8 and ASCII output, and the masking of
// credentials in addresses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "host_json.h"
#include "host_text.h"

namespace {

using TAVIHost::JsonWriter;

nlohmann::json parsed(const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON document:\n" << text;
    return j;
}

TEST(HostJson, StringsComeBackAsTheirCharacters) {
    struct Row {
        std::string in;
        std::string expected;  // UTF-8, as a parser gives it back
    };
    const Row rows[] = {
        {"Mot\xc3\xb6rhead", "Mot\xc3\xb6rhead"},                       // valid UTF-8 passes
        {"Mot\xf6rhead", "Mot\xc3\xb6rhead"},                           // Latin-1 converted
        {"\xe2\x82\xac 5 \xf0\x9f\x8e\xb5", "\xe2\x82\xac 5 \xf0\x9f\x8e\xb5"},  // three and four bytes
        {"quote\" back\\slash", "quote\" back\\slash"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"ctl\x01\x1b[31m\n\t\x7f", "ctl\x01\x1b[31m\n\t\x7f"},
        {"bad \xc3\x28 seq", "bad \xc3\x83( seq"},                       // a lead byte without its tail
        {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},  // not UTF-8: three Latin-1
        {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
        {"past max \xf4\x90\x80\x80", "past max \xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"cut \xe2\x82", "cut \xc3\xa2\xc2\x82"},
        {"", ""},
    };
    for (const Row& row : rows) {
        JsonWriter w;
        w.beginObject().field(row.in, row.in).endObject();
        nlohmann::json j = parsed(w.text());
        ASSERT_TRUE(j.is_object()) << w.text();
        ASSERT_EQ(j.size(), 1u) << w.text();
        EXPECT_EQ(j.begin().key(), row.expected) << w.text();
        EXPECT_EQ(j.begin().value(), row.expected) << w.text();
        // No control byte reaches the document itself.
        for (unsigned char c : w.text()) EXPECT_TRUE(c >= 0x20 || c == '\n') << w.text();
    }
}

TEST(HostJson, ValuesAndNestingParse) {
    JsonWriter w;
    w.beginObject()
        .field("count", 3)
        .field("big", 4294967295u)
        .field("negative", -7L)
        .field("yes", true)
        .field("none", static_cast<const char*>(nullptr));
    w.key("seconds").number(1.23456, 3);
    w.key("nan").number(0.0 / 0.0, 2);
    w.key("list").beginArray().value("a").value(1).beginArray().endArray().endArray();
    w.key("rows").beginArray();
    for (int i = 0; i < 2; ++i) {
        w.beginObject().field("i", i);
        w.key("inner").beginObject().field("x", "y").endObject();
        w.key("empty").beginObject().endObject();
        w.endObject();
    }
    w.endArray();
    w.key("empty").beginArray().endArray();
    EXPECT_FALSE(w.complete());
    w.endObject();
    ASSERT_TRUE(w.complete());
    nlohmann::json j = parsed(w.text());
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(j["big"], 4294967295u);
    EXPECT_EQ(j["negative"], -7);
    EXPECT_EQ(j["yes"], true);
    EXPECT_TRUE(j["none"].is_null());
    EXPECT_EQ(j["seconds"].get<double>(), 1.235);
    EXPECT_TRUE(j["nan"].is_null());
    EXPECT_EQ(j["list"], nlohmann::json::parse(R"(["a", 1, []])"));
    EXPECT_EQ(j["rows"], nlohmann::json::parse(R"([{"i":0,"inner":{"x":"y"},"empty":{}},{"i":1,"inner":{"x":"y"},"empty":{}}])"));
    EXPECT_EQ(j["empty"], nlohmann::json::array());
    // The layout: top-level members and an array's objects one per line,
    // scalars inline.
    EXPECT_NE(w.text().find("{\n  \"count\": 3,\n  \"big\": 4294967295,\n"), std::string::npos) << w.text();
    EXPECT_NE(w.text().find("  \"list\": [\"a\", 1, []],\n"), std::string::npos) << w.text();
    EXPECT_NE(w.text().find("  \"rows\": [\n    {\"i\": 0, \"inner\": {\"x\": \"y\"}, \"empty\": {}},\n    {\"i\": 1"),
              std::string::npos)
        << w.text();
    const std::string tail = ",\n  \"empty\": []\n}\n";
    EXPECT_EQ(w.text().substr(w.text().size() - tail.size()), tail) << w.text();
}

TEST(HostText, PrintableFollowsTheOutputEncoding) {
    struct Row {
        std::string in;
        size_t width;
        const char* utf8;   // in a UTF-8 locale
        const char* ascii;  // otherwise
    };
    const Row rows[] = {
        {"Mot\xc3\xb6rhead", 40, "Mot\xc3\xb6rhead", "Mot?rhead"},
        {"Mot\xf6rhead", 40, "Mot\xc3\xb6rhead", "Mot?rhead"},  // Latin-1 title
        {"esc\x1b[31m red", 40, "esc?[31m red", "esc?[31m red"},
        {"c1 \xc2\x9b" "31m", 40, "c1 ?31m", "c1 ?31m"},       // CSI as a C1 control
        {"c1 latin \x9b", 40, "c1 latin ?", "c1 latin ?"},
        {"del\x7f", 40, "del?", "del?"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x9b\xb2", 5, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x9b\xb2", "?????"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x9b\xb2", 4, "\xe6\x97\xa5...", "?..."},  // cut by characters
        {"abcdefgh", 8, "abcdefgh", "abcdefgh"},
        {"abcdefghi", 8, "abcde...", "abcde..."},
    };
    for (bool utf8 : {true, false}) {
        TAVIHost::setOutputUtf8(utf8);
        for (const Row& row : rows) EXPECT_EQ(TAVIHost::printable(row.in, row.width), utf8 ? row.utf8 : row.ascii) << row.in;
    }
    TAVIHost::setOutputUtf8(false);
}

TEST(HostText, CredentialsOfTheAddressAreMasked) {
    struct Row {
        const char* url;
        const char* shown;
    };
    const Row rows[] = {
        {"http://user:hunter2@host/x", "http://user:***@host/x"},
        {"http:\\\\user:hunter2@host/x?next=http://other/", "http:\\\\user:***@host/x?next=http://other/"},
        {"HTTPS://user:hunter2@host:8443/", "HTTPS://user:***@host:8443/"},
        {"http://token@host/x", "http://***@host/x"},
        {"http://user:p@ss@host/x", "http://user:***@host/x"},  // the last "@" ends them
        {"http://user:pw@host?a=b@c", "http://user:***@host?a=b@c"},
        {"http://host/path?u=a:b@c", "http://host/path?u=a:b@c"},
        {"user:hunter2@host/x", "user:***@host/x"},               // no scheme
        {" \thttp://user:hunter2@host/x", " \thttp://user:***@host/x"},  // blanks pasted in front
        {"\nuser:hunter2@host/x", "\nuser:***@host/x"},
        {"mms://user:hunter2@host", "mms://user:***@host"},
        {"http://host/", "http://host/"},
        {"", ""},
        {"@", "***@"},
    };
    for (const Row& row : rows) EXPECT_EQ(TAVIHost::maskCredentials(row.url), row.shown) << row.url;
    // An address the library refused: the credentials may hold a "/".
    const Row refused[] = {
        {"http://user:hun/ter2@host/x", "http://user:***@host/x"},
        {"http://hun/ter2@host/x", "http://***@host/x"},
        {"http://host:bad/x?u=a@b", "http://host:bad/x?u=a@b"},
        {"http://host:bad/x", "http://host:bad/x"},
    };
    for (const Row& row : refused) EXPECT_EQ(TAVIHost::maskCredentials(row.url, true), row.shown) << row.url;
}

}  // namespace
