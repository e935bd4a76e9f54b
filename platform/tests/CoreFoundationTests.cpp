/*
 * Exercises the Core Foundation calls for strings, numbers, dictionaries, UUIDs and reference
 * counting through their public C interface. Each test builds its own objects, checks the results
 * and gives back what it created. Where ownership is the point, a test reads liveObjectCount first
 * and expects the same figure at the end, so a leaked object or a premature free shows up as a
 * difference. That count is shared by the whole process, which means the baseline must be read
 * before the test creates anything it wants measured.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

namespace testing_ = ostrel::platform::testing;

namespace {

TEST(CoreFoundation, StringsCompareExactlyOrIgnoringCase) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        CFStringCompareFlags options;
        CFComparisonResult expected;
    };
    // In the exact case the strings first differ at A against a, and 0x41 is below 0x61, hence
    // less-than. The same pair is equal once case is ignored.
    const Case cases[] = {
        {"identical", "0AD8C8C2-C85C", "0AD8C8C2-C85C", 0, kCFCompareEqualTo},
        {"case differs, exact", "0AD8C8C2-C85C", "0ad8c8c2-c85c", 0, kCFCompareLessThan},
        {"case differs, insensitive", "0AD8C8C2-C85C", "0ad8c8c2-c85c", kCFCompareCaseInsensitive,
         kCFCompareEqualTo},
        {"prefix is less", "abc", "abcd", kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"greater", "b", "A", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
        {"latin-1 letters fold", "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", kCFCompareCaseInsensitive,
         kCFCompareEqualTo},
        // Flags are or-ed together, as callers on the platform do.
        {"case-insensitive among other flags", "abc", "ABC", kCFCompareCaseInsensitive | kCFCompareNonliteral,
         kCFCompareEqualTo},
    };
    // Or-ing two enumerators gives an integer, which C++ does not convert back to an enum. With a
    // plain integer type, the combined flags in the last case can be stored and passed without a
    // cast.
    static_assert(std::is_same_v<CFStringCompareFlags, CFOptionFlags>, "option flags, not an enum type");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFStringRef a = CFStringCreateWithCString(kCFAllocatorDefault, c.first, kCFStringEncodingUTF8);
        CFStringRef b = CFStringCreateWithCString(kCFAllocatorDefault, c.second, kCFStringEncodingUTF8);
        EXPECT_EQ(CFStringCompare(a, b, c.options), c.expected);
        CFRelease(a);
        CFRelease(b);
    }
}

TEST(CoreFoundation, InvalidUTF8MakesNoString) {
    // In order: an overlong encoding, an encoded surrogate, a code point above U+10FFFF, and a
    // three-byte sequence cut off after two bytes. The valid "ab" before the last one must not
    // yield a partial string.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, bad, kCFStringEncodingUTF8), nullptr);
    }
    CFStringRef emoji =
        CFStringCreateWithCString(kCFAllocatorDefault, "a\xF0\x9F\x8E\xA5", kCFStringEncodingUTF8);
    ASSERT_NE(emoji, nullptr);
    EXPECT_EQ(CFStringGetLength(emoji), 3); // UTF-16 units: one plus a surrogate pair
    // The text needs 1 + 4 bytes plus the terminator, six in all, so four are too few for UTF-8.
    // The ASCII call must fail as well, because the emoji has no ASCII form.
    char small[4];
    EXPECT_FALSE(CFStringGetCString(emoji, small, sizeof small, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(emoji, small, sizeof small, kCFStringEncodingASCII));
    CFRelease(emoji);
}

TEST(CoreFoundation, ConstantStringsAreSharedAndImmortal) {
    const long before = testing_::liveObjectCount();
    CFStringRef a = CFSTR("com.ostrel.audio");
    // Compares addresses, not contents: two CFSTR uses with the same literal must give one object.
    EXPECT_EQ(a, CFSTR("com.ostrel.audio"));
    CFRetain(a);
    CFRelease(a);
    CFRelease(a); // releasing an immortal object must not free it
    EXPECT_STREQ(CFStringGetCStringPtr(a, kCFStringEncodingUTF8), "com.ostrel.audio");
    // The baseline was read before the first CFSTR, so equality here also shows that constant
    // strings are left out of the count. The dictionary test relies on that for its keys.
    EXPECT_EQ(testing_::liveObjectCount(), before);
}

TEST(CoreFoundation, DictionaryRetainsKeysAndValuesAndReleasesThemWithItself) {
    const long before = testing_::liveObjectCount();
    std::int32_t width = 1280;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &width);
    CFMutableDictionaryRef empty = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const void* keys[] = {CFSTR("Width"), CFSTR("Surface")};
    const void* values[] = {number, empty};
    CFDictionaryRef dictionary =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    // From here on the dictionary's own references are the only thing keeping the two values
    // alive.
    CFRelease(number);
    CFRelease(empty);
    // The three are the number, the inner dictionary and the outer dictionary. The CFSTR keys add
    // nothing.
    EXPECT_EQ(testing_::liveObjectCount(), before + 3);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 2);

    // A string made at run time, so the lookup goes by the key's contents through the key
    // callbacks and does not depend on passing the same CFSTR.
    CFStringRef lookup = CFStringCreateWithCString(kCFAllocatorDefault, "Width", kCFStringEncodingUTF8);
    // A Get call returns a borrowed reference. The number belongs to the dictionary, so it is not
    // released here and must not be used after the dictionary goes.
    auto found = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, lookup));
    std::int64_t wide = 0;
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CFNumberGetValue(found, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, 1280);
    std::int8_t narrow = 0;
    EXPECT_FALSE(CFNumberGetValue(found, kCFNumberSInt8Type, &narrow)) << "1280 does not fit 8 bits";
    CFRelease(lookup);
    CFRelease(dictionary);
    EXPECT_EQ(testing_::liveObjectCount(), before);
}

TEST(CoreFoundation, UUIDsParseFormatAndCompare) {
    CFUUIDRef parsed =
        CFUUIDCreateFromString(kCFAllocatorDefault, CFSTR("0ad8c8c2-c85c-4dcf-afa9-70415819e240"));
    ASSERT_NE(parsed, nullptr);
    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, parsed);
    // Parsing accepts lower-case digits, while formatting gives upper case.
    EXPECT_STREQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), "0AD8C8C2-C85C-4DCF-AFA9-70415819E240");
    // The constant UUID is borrowed too, which is why only the text and the parsed UUID are
    // released at the end.
    CFUUIDRef constant =
        CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x0A, 0xD8, 0xC8, 0xC2, 0xC8, 0x5C, 0x4D, 0xCF,
                                       0xAF, 0xA9, 0x70, 0x41, 0x58, 0x19, 0xE2, 0x40);
    EXPECT_TRUE(CFEqual(parsed, constant));
    // Among these are a text without hyphens, one a digit short, one a digit too long and one
    // starting with a letter that is not hexadecimal.
    for (const char* bad :
         {"", "0AD8C8C2C85C4DCFAFA970415819E240", "0AD8C8C2-C85C-4DCF-AFA9-70415819E24",
          "0AD8C8C2-C85C-4DCF-AFA9-70415819E2400", "GAD8C8C2-C85C-4DCF-AFA9-70415819E240"}) {
        SCOPED_TRACE(bad);
        CFStringRef badText = CFStringCreateWithCString(kCFAllocatorDefault, bad, kCFStringEncodingUTF8);
        EXPECT_EQ(CFUUIDCreateFromString(kCFAllocatorDefault, badText), nullptr);
        CFRelease(badText);
    }
    CFRelease(text);
    CFRelease(parsed);
}

TEST(CoreFoundation, RetainAndReleaseFromManyThreadsFreeExactlyOnce) {
    const long before = testing_::liveObjectCount();
    CFStringRef shared = CFStringCreateWithCString(kCFAllocatorDefault, "shared", kCFStringEncodingUTF8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The test keeps its own reference until all threads are joined, so the count cannot reach
        // zero inside the loops.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                CFRetain(shared);
                CFRelease(shared);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // After 40,000 balanced pairs only the creating reference may remain. A lost update in a count
    // that was not atomic would leave another number. The read is meaningful only after the joins.
    EXPECT_EQ(CFGetRetainCount(shared), 1);
    CFRelease(shared);
    EXPECT_EQ(testing_::liveObjectCount(), before);
}

} // namespace
