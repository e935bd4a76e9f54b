/*
 * Checks the XML property list reader, what a bundle reads from its Info.plist, and the parsing
 * and writing of UUIDs. Parsed values come back as std::any, so a test casts each one to the exact
 * type it expects before comparing it. The reader's tests work on strings alone. The bundle tests
 * write a real file into a temporary folder, which their fixture removes again before it resets
 * the platform's test state.
 */
#include <Foundation/Foundation.hpp>
#include <OstrelPlatform/ExtensionTesting.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace testing_ = ostrel::platform::testing;

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a test can
// assert on the type first. The match is exact: a std::int64_t is not found as an int. The pointer
// leads into the any passed in and is good only as long as that any lives; for a temporary, that
// is the end of the full expression.
template <class T> const T* as(const std::any& value) {
    return std::any_cast<T>(&value);
}

TEST(PropertyList, ReadsEveryValueTypeOfAnInfoFile) {
    // Besides one value of each type, the text holds forms that a reader easily trips over: a
    // comment between entries, a self-closing string, spaces around the integer, and a closing tag
    // with a space in it, "</dict >".
    const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- identity -->
  <key>CFBundleIdentifier</key><string>com.ostrel.camera</string>
  <key>Escaped</key><string>a &lt;b&gt; &amp; &quot;c&quot; &#233;&#x41;</string>
  <key>Empty</key><string/>
  <key>Count</key><integer> -42 </integer>
  <key>Ratio</key><real>0.5</real>
  <key>Yes</key><true/>
  <key>No</key><false/>
  <key>Bytes</key><data>T3N0cmVs</data>
  <key>Built</key><date>2024-02-29T12:30:05Z</date>
  <key>Groups</key><array><string>OSTRELTEAM.com.ostrel.camera</string><integer>7</integer></array>
  <key>Nested</key><dict><key>Inner</key><dict/></dict >
</dict>
</plist>
)";
    const auto value = NSPropertyListFromXML(text);
    ASSERT_TRUE(value.has_value());
    const auto* root = as<NSPropertyListDictionary>(*value);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*as<std::string>(root->at("CFBundleIdentifier")), "com.ostrel.camera");
    // &#233; is U+00E9, which UTF-8 writes as the two bytes C3 A9, and &#x41; is "A". The literal
    // is split because a hex escape takes every hex digit that follows, so an "A" right after \xA9
    // would become part of the escape.
    EXPECT_EQ(*as<std::string>(root->at("Escaped")), "a <b> & \"c\" \xC3\xA9"
                                                     "A");
    EXPECT_EQ(*as<std::string>(root->at("Empty")), "");
    EXPECT_EQ(*as<std::int64_t>(root->at("Count")), -42);
    EXPECT_EQ(*as<double>(root->at("Ratio")), 0.5);
    EXPECT_TRUE(*as<bool>(root->at("Yes")));
    EXPECT_FALSE(*as<bool>(root->at("No")));
    EXPECT_EQ(*as<std::vector<std::uint8_t>>(root->at("Bytes")),
              (std::vector<std::uint8_t>{'O', 's', 't', 'r', 'e', 'l'}));
    // 2024-02-29 is day 19,782 after the epoch.
    EXPECT_EQ(as<NSPropertyListDate>(root->at("Built"))->time_since_epoch(),
              std::chrono::hours(19'782 * 24 + 12) + std::chrono::minutes(30) + std::chrono::seconds(5));
    const auto* groups = as<NSPropertyListArray>(root->at("Groups"));
    ASSERT_NE(groups, nullptr);
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ(*as<std::string>((*groups)[0]), "OSTRELTEAM.com.ostrel.camera");
    EXPECT_EQ(*as<std::int64_t>((*groups)[1]), 7);
    const auto* nested = as<NSPropertyListDictionary>(root->at("Nested"));
    ASSERT_NE(nested, nullptr);
    // An empty dictionary still has to arrive as a dictionary, so the cast must give a pointer;
    // at() would throw if the key itself were absent.
    EXPECT_NE(as<NSPropertyListDictionary>(nested->at("Inner")), nullptr);
}

TEST(PropertyList, AnEmptyRootIsAnEmptyDictionary) {
    const auto value = NSPropertyListFromXML("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"/>");
    ASSERT_TRUE(value.has_value());
    ASSERT_NE(as<NSPropertyListDictionary>(*value), nullptr);
    EXPECT_TRUE(as<NSPropertyListDictionary>(*value)->empty());
}

TEST(PropertyList, RefusesWhatIsNotAPropertyListSayingWhereAndWhy) {
    // Builds depth arrays inside one another, closed properly, so that depth is the only thing to
    // refuse.
    const auto nested = [](int depth) {
        std::string text = "<plist>";
        for (int i = 0; i < depth; ++i)
            text += "<array>";
        for (int i = 0; i < depth; ++i)
            text += "</array>";
        return text + "</plist>";
    };
    // The error is only a part of the expected message. It includes the line number where the case
    // is about the line.
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "line 1: unexpected end of the property list"},
        {"no plist root", "<dict></dict>", "line 1: expected <plist>"},
        {"unclosed dict", "<plist><dict><key>a</key><string>b</string></plist>", "expected <key> in <dict>"},
        {"unterminated, on its line", "<plist><dict>\n<key>a</key>\n<string>b</string>",
         "line 3: unexpected end of the property list"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>", "unexpected </dict>"},
        {"value without key", "<plist><dict><string>b</string></dict></plist>", "expected <key> in <dict>"},
        {"duplicate key", "<plist><dict>\n<key>a</key><true/>\n<key>a</key><false/></dict></plist>",
         "line 3: duplicate key \"a\""},
        {"mismatched close", "<plist><string>b</integer></plist>", "expected </string>"},
        {"unknown entity", "<plist><string>&nbsp;</string></plist>", "unknown entity &nbsp;"},
        {"surrogate reference", "<plist><string>&#xD800;</string></plist>", "bad character reference"},
        {"not an integer", "<plist><integer>12a</integer></plist>", "bad integer \"12a\""},
        {"integer overflow", "<plist><integer>99999999999999999999</integer></plist>", "bad integer"},
        {"empty integer", "<plist><integer/></plist>", "empty <integer>"},
        {"not a real", "<plist><real>1.5.2</real></plist>", "bad real"},
        {"not base64", "<plist><data>T3N0!</data></plist>", "bad base64"},
        {"date without its zone", "<plist><date>2024-01-01T00:00:00</date></plist>", "bad date"},
        {"no such day", "<plist><date>2023-02-29T00:00:00Z</date></plist>", "bad date"},
        {"unknown element", "<plist><blob/></plist>", "unknown element <blob>"},
        {"trailing content", "<plist><true/></plist><plist><true/></plist>", "text after the property list"},
        {"attributes on a value", "<plist><string id=\"1\">b</string></plist>", "attributes on <string>"},
        {"unterminated comment", "<plist><!-- <true/></plist>", "unterminated markup"},
        {"nesting too deep", nested(100), "nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(NSPropertyListFromXML(c.text, &error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(error.starts_with("property list line ")) << error;
        // The error argument is optional: without it the text is refused just the same.
        EXPECT_FALSE(NSPropertyListFromXML(c.text).has_value());
    }
}

// 64 levels are read here and 100 are refused above, so the two tests together hold the bound
// between those depths.
TEST(PropertyList, NestingUpToTheBoundIsRead) {
    std::string text = "<plist>";
    for (int i = 0; i < 64; ++i)
        text += "<array>";
    for (int i = 0; i < 64; ++i)
        text += "</array>";
    EXPECT_TRUE(NSPropertyListFromXML(text + "</plist>").has_value());
}

class BundleFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test processes that run at the same time out of each other's folder. Tests
        // within one process share the name, which works because TearDown removes the folder after
        // each.
        folder = fs::temp_directory_path() / ("ostrel-bundle-" + std::to_string(::getpid()));
        fs::create_directories(folder / "Contents" / "MacOS");
    }
    void TearDown() override {
        fs::remove_all(folder);
        testing_::reset();
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // bundle is opened. Opening it truncates the file, so a second call replaces the first text.
    void writeInfo(const std::string& text) { std::ofstream(folder / "Contents" / "Info.plist") << text; }
    fs::path folder;
};

TEST_F(BundleFolder, ReadsItsInfoFile) {
    writeInfo("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.ostrel.camera</string>"
              "<key>OstrelTeamIdentifier</key><string>OSTRELTEAM</string></dict></plist>");
    const auto bundle = NSBundle::bundleWithPath(folder.string());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.ostrel.camera");
    EXPECT_EQ(*as<std::string>(bundle->objectForInfoDictionaryKey("OstrelTeamIdentifier")), "OSTRELTEAM");
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Missing").has_value());
}

TEST_F(BundleFolder, WithoutAReadableInfoFileHasAnEmptyInfoDictionary) {
    // Three ways to have no usable dictionary: an empty file, a malformed list, and a well-formed
    // list whose root is an array.
    for (const char* info : {"", "<plist><dict><key>broken</key></plist>", "<plist><array/></plist>"}) {
        SCOPED_TRACE(info);
        writeInfo(info);
        const auto bundle = NSBundle::bundleWithPath(folder.string());
        ASSERT_NE(bundle, nullptr);
        EXPECT_TRUE(bundle->infoDictionary().empty());
        EXPECT_FALSE(bundle->bundleIdentifier().has_value());
    }
    // Only a folder that does not exist gives no bundle at all; a bad Info.plist still gives one.
    EXPECT_EQ(NSBundle::bundleWithPath((folder / "missing").string()), nullptr);
}

TEST_F(BundleFolder, TestsCanReplaceTheMainBundlesInfoUntilTheWorldIsReset) {
    const auto original = NSBundle::mainBundle();
    testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string("OSTRELTEAM")}});
    EXPECT_EQ(*as<std::string>(NSBundle::mainBundle()->objectForInfoDictionaryKey("OstrelTeamIdentifier")),
              "OSTRELTEAM");
    EXPECT_EQ(NSBundle::mainBundle()->bundlePath(), original->bundlePath());
    testing_::reset();
    // Compares pointers: after the reset the very same bundle object is back, not just one with
    // equal contents.
    EXPECT_EQ(NSBundle::mainBundle(), original);
}

TEST(NSUUIDTest, ParsesEitherCaseAndWritesUpperCase) {
    const NSUUID uuid("0ad8c8c2-c85c-4dcf-afa9-70415819e240");
    EXPECT_EQ(uuid.UUIDString(), "0AD8C8C2-C85C-4DCF-AFA9-70415819E240");
    EXPECT_EQ(uuid, NSUUID("0AD8C8C2-C85C-4DCF-AFA9-70415819E240"));
    // Where initWithUUIDString: answers nil, the constructor throws.
    for (const std::string_view bad :
         {std::string_view(""), std::string_view("0AD8C8C2C85C4DCFAFA970415819E240"),
          std::string_view("0AD8C8C2-C85C-4DCF-AFA9-70415819E24"),
          std::string_view("0AD8C8C2-C85C-4DCF-AFA9-70415819E2400"),
          std::string_view("0AD8C8C2+C85C-4DCF-AFA9-70415819E240"),
          std::string_view("GAD8C8C2-C85C-4DCF-AFA9-70415819E240"),
          std::string_view("0AD8C8C2-C85C-4DCF-AFA9-70415819E240\0", 37)}) {
        SCOPED_TRACE(std::string(bad));
        // The bad texts are an empty one, one without dashes, one a digit short, one a digit long,
        // one with a wrong separator, one with a non-hex digit, and a valid UUID followed by a
        // NUL. The last needs its explicit length of 37, since a plain literal would end at the
        // NUL and be valid.
        EXPECT_THROW(NSUUID{bad}, std::invalid_argument);
    }
    const NSUUID fresh;
    EXPECT_NE(fresh, NSUUID());
    // Eight digits, a dash, four digits and a dash come first, so index 14 is the first digit of
    // the third group, which holds the version.
    EXPECT_EQ(fresh.UUIDString()[14], '4'); // version 4
}

} // namespace
