// A reader of XML property lists, the format of bundle info files and
// entitlements: dict, array, string, integer, real, true, false, date and
// data, with the five named character entities and numeric character
// references.
#include <Foundation/NSPropertyList.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// What the reader refuses, and where; caught at the top of the document.
struct Refusal {
    std::string what;
    // A byte offset into the text; it becomes a line number only when the refusal is reported.
    std::size_t position;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expects a code already checked by characterReference; surrogates and values above 0x10FFFF are
// not filtered here. Example: 0xE9 takes the two-byte branch, 0xC0 | 3 and 0x80 | 0x29, giving C3
// A9.
void appendUTF8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The value of one base64 digit, -1 for a character outside the alphabet.
int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Collects six bits per digit and emits a byte whenever eight are there. "TWE=" gives 18 bits: the
// bytes 4D and 61, with the last two bits dropped. Empty text gives an empty vector, which differs
// from the nullopt of a refusal.
std::optional<std::vector<std::uint8_t>> base64(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (isSpace(c))
            continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64Digit(c);
        // Once a '=' was seen, only whitespace and further '=' may follow.
        if (value < 0 || padding)
            return std::nullopt;
        // Bytes already emitted are not masked out: they shift off the top of the unsigned buffer,
        // and the cast below keeps just the eight bits wanted. At most 12 bits are outstanding at
        // a time.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return bytes;
}

// The XML form's only date form: "2024-01-31T12:00:00Z", in UTC.
std::optional<NSPropertyListDate> date(const std::string& text) {
    constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size())
        return std::nullopt;
    // A '0' in the shape stands for any digit, and every other character must match exactly. This
    // must come before field(), whose stoul would otherwise throw on non-digits or accept a sign.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i])
            return std::nullopt;
    }
    const auto field = [&text](std::size_t at, std::size_t length) {
        return static_cast<unsigned>(std::stoul(text.substr(at, length)));
    };
    const std::chrono::year_month_day calendarDay{std::chrono::year{static_cast<int>(field(0, 4))},
                                                  std::chrono::month{field(5, 2)},
                                                  std::chrono::day{field(8, 2)}};
    const unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 is refused. A leap
    // second, written as 60, is refused too.
    if (!calendarDay.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return NSPropertyListDate(std::chrono::sys_days(calendarDay).time_since_epoch() +
                              std::chrono::hours(hour) + std::chrono::minutes(minute) +
                              std::chrono::seconds(second));
}

// Recursive descent in one forward pass: position_ moves past whatever has been read, and valueFor
// recurses through dictionary and array. Any error throws Refusal, which abandons the whole
// reading, so an instance serves for one document. The text is only viewed and must outlive the
// reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Throws Refusal.
    std::any document() {
        skipMisc();
        const Tag root = readTag();
        if (root.name != "plist" || root.closing)
            fail("expected <plist>");
        // <plist/> counts as an empty dictionary, whereas <plist></plist> is refused, because
        // valueFor is then handed the closing tag.
        if (root.empty)
            return NSPropertyListDictionary{};
        skipMisc();
        std::any value = valueFor(readTag());
        skipMisc();
        const Tag end = readTag();
        if (!end.closing || end.name != "plist")
            fail("expected </plist>");
        skipMisc();
        if (position_ != text_.size())
            fail("text after the property list");
        return value;
    }

    std::size_t lineOf(std::size_t position) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < position && i < text_.size(); ++i)
            line += text_[i] == '\n' ? 1 : 0;
        return line;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false; // </name>
        bool empty = false;   // <name/>
    };

    // Records where reading stands now. readTag has moved past a tag by the time its caller
    // rejects it, so the position is then just after that tag.
    [[noreturn]] void fail(std::string what) const { throw Refusal{std::move(what), position_}; }

    bool startsWith(std::string_view prefix) const { return text_.substr(position_).starts_with(prefix); }

    void skipPast(std::string_view terminator) {
        const auto found = text_.find(terminator, position_);
        if (found == std::string_view::npos)
            fail("unterminated markup");
        position_ = found + terminator.size();
    }

    // Whitespace, the XML declaration, the document type and comments.
    void skipMisc() {
        // Loops because whitespace, comments and declarations may follow one another in any order;
        // it stops at the first thing that is none of them, without judging it.
        for (;;) {
            while (position_ < text_.size() && isSpace(text_[position_]))
                ++position_;
            if (startsWith("<?"))
                skipPast("?>");
            else if (startsWith("<!--"))
                skipPast("-->");
            else if (startsWith("<!DOCTYPE"))
                skipPast(">");
            else
                return;
        }
    }

    // Reads one tag and leaves the position just after its '>'. "<true />" loses its slash first
    // and then the trailing space, giving the name "true" with empty set.
    Tag readTag() {
        if (position_ >= text_.size() || text_[position_] != '<')
            fail(position_ >= text_.size() ? "unexpected end of the property list" : "expected an element");
        const auto end = text_.find('>', position_);
        if (end == std::string_view::npos)
            fail("unterminated element");
        std::string_view inside = text_.substr(position_ + 1, end - position_ - 1);
        position_ = end + 1;
        Tag tag;
        if (inside.starts_with("/")) {
            tag.closing = true;
            inside.remove_prefix(1);
        }
        if (inside.ends_with("/")) {
            tag.empty = true;
            inside.remove_suffix(1);
        }
        // Must come before the search for the name's end: a trailing space, as in "</dict >",
        // would otherwise be taken for the start of attributes.
        while (!inside.empty() && isSpace(inside.back()))
            inside.remove_suffix(1);
        const auto nameEnd = inside.find_first_of(" \t\r\n");
        tag.name = std::string(inside.substr(0, nameEnd));
        // Refuses "<>" as well as "</name/>", which is both closing and empty.
        if (tag.name.empty() || (tag.closing && tag.empty))
            fail("expected an element name");
        // Attributes are allowed on the root element only.
        if (nameEnd != std::string_view::npos && tag.name != "plist")
            fail("attributes on <" + tag.name + ">");
        return tag;
    }

    // Also what keeps markup out of text: a child element, comment or CDATA section inside
    // <string> arrives here as the wrong tag and is refused.
    void closeTag(const std::string& name) {
        const Tag close = readTag();
        if (!close.closing || close.name != name)
            fail("expected </" + name + ">");
    }

    void appendEntity(std::string& out, std::string_view entity) {
        if (entity == "lt")
            out.push_back('<');
        else if (entity == "gt")
            out.push_back('>');
        else if (entity == "amp")
            out.push_back('&');
        else if (entity == "quot")
            out.push_back('"');
        else if (entity == "apos")
            out.push_back('\'');
        else if (entity.starts_with("#"))
            appendUTF8(out, characterReference(entity));
        else
            fail("unknown entity &" + std::string(entity) + ";");
    }

    // "#233" or "#xE9": a Unicode scalar value other than NUL.
    std::uint32_t characterReference(std::string_view entity) const {
        const bool hex = entity.starts_with("#x");
        const std::string digits(entity.substr(hex ? 2 : 1));
        char* end = nullptr;
        const unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // The empty test comes first because `end` is still null in that case. Overflow makes
        // strtoul return its maximum, which the upper bound catches. Only a lower-case x marks
        // hex: in "#X41" decimal parsing stops at the X and the reference is refused.
        if (digits.empty() || *end != '\0' || code == 0 || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            fail("bad character reference &" + std::string(entity) + ";");
        return static_cast<std::uint32_t>(code);
    }

    // Character data up to the closing tag `name`, with entities decoded.
    std::string textUntilClose(const std::string& name) {
        std::string out;
        // Whitespace is kept as written; number() and base64() deal with it themselves. If the
        // text runs out first, closeTag refuses it.
        while (position_ < text_.size() && text_[position_] != '<') {
            if (text_[position_] != '&') {
                out.push_back(text_[position_++]);
                continue;
            }
            const auto semicolon = text_.find(';', position_);
            if (semicolon == std::string_view::npos)
                fail("unterminated entity");
            const std::string_view entity = text_.substr(position_ + 1, semicolon - position_ - 1);
            appendEntity(out, entity);
            // Moved only after the entity was accepted, so a refusal points at its '&'.
            position_ = semicolon + 1;
        }
        closeTag(name);
        return out;
    }

    // Every value passes through here, scalars included, so the depth counts them too: 63 nested
    // arrays may hold a string, but 64 may hold nothing.
    std::any valueFor(const Tag& tag) {
        if (tag.closing)
            fail("unexpected </" + tag.name + ">");
        // A bound on nesting keeps a hostile file from exhausting the stack.
        if (depth_ >= maximumDepth)
            fail("nested too deeply");
        ++depth_;
        std::any value = containedValue(tag);
        // Not reached when a Refusal is thrown, which does no harm since the reader is not used
        // for parsing after that.
        --depth_;
        return value;
    }

    std::any containedValue(const Tag& tag) {
        if (tag.name == "true" || tag.name == "false") {
            // <true></true> is accepted like <true/>, but nothing may stand between the two tags.
            if (!tag.empty)
                closeTag(tag.name);
            return tag.name == "true";
        }
        if (tag.name == "dict")
            return dictionary(tag);
        if (tag.name == "array")
            return array(tag);
        if (tag.name != "string" && tag.name != "integer" && tag.name != "real" && tag.name != "data" &&
            tag.name != "date")
            fail("unknown element <" + tag.name + ">");
        // An empty element is treated as empty text: <string/> and <data/> give empty values,
        // while <integer/>, <real/> and <date/> are refused further on.
        std::string text = tag.empty ? std::string() : textUntilClose(tag.name);
        return scalar(tag.name, std::move(text));
    }

    // The type stored in the std::any is part of the contract, since any_cast needs an exact
    // match: std::string, a byte vector, NSPropertyListDate, std::int64_t or double. The closing
    // tag has already been read, so refusals point just after it.
    std::any scalar(const std::string& name, std::string text) const {
        if (name == "string")
            return text;
        if (name == "data") {
            auto bytes = base64(text);
            if (!bytes)
                fail("bad base64 in <data>");
            // Unwrapped so that the std::any holds the vector, not an optional around it.
            return std::move(*bytes);
        }
        if (name == "date") {
            auto when = date(text);
            if (!when)
                fail("bad date \"" + text + "\"");
            return *when;
        }
        return number(name, text);
    }

    std::any number(const std::string& name, const std::string& text) const {
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        if (first == std::string::npos)
            fail("empty <" + name + ">");
        const std::string trimmed = text.substr(first, last - first + 1);
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good integer.
        errno = 0;
        if (name == "integer") {
            // Base 10 throughout: "010" is 10, and "0x10" stops at the x and is refused. Values
            // outside 64 bits are refused instead of being clamped.
            const long long value = std::strtoll(trimmed.c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE)
                fail("bad integer \"" + trimmed + "\"");
            return static_cast<std::int64_t>(value);
        }
        const double value = std::strtod(trimmed.c_str(), &end);
        if (*end != '\0')
            fail("bad real \"" + trimmed + "\"");
        return value;
    }

    NSPropertyListDictionary dictionary(const Tag& tag) {
        NSPropertyListDictionary entries;
        if (tag.empty)
            return entries;
        for (;;) {
            skipMisc();
            const Tag next = readTag();
            if (next.closing && next.name == "dict")
                return entries;
            if (next.name != "key" || next.closing)
                fail("expected <key> in <dict>");
            std::string key = next.empty ? std::string() : textUntilClose("key");
            // Compared after entities are decoded, so "a&amp;b" and "a&#38;b" are the same key. A
            // repeated key refuses the whole document; neither value wins.
            if (entries.contains(key))
                fail("duplicate key \"" + key + "\"");
            skipMisc();
            // A key without a value is refused, since valueFor then receives </dict>.
            entries.emplace(std::move(key), valueFor(readTag()));
        }
    }

    NSPropertyListArray array(const Tag& tag) {
        NSPropertyListArray values;
        if (tag.empty)
            return values;
        for (;;) {
            skipMisc();
            const Tag next = readTag();
            if (next.closing && next.name == "array")
                return values;
            // Any closing tag other than </array> ends up in valueFor, which refuses it.
            values.push_back(valueFor(next));
        }
    }

    static constexpr int maximumDepth = 64;
    std::string_view text_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

} // namespace

std::optional<std::any> NSPropertyListFromXML(const std::string& text, std::string* error) {
    // Declared outside the try so that the handler can still ask it for the line number.
    Reader reader(text);
    try {
        return reader.document();
    } catch (const Refusal& refusal) {
        // `error` may be null, and is left untouched on success. Only Refusal is turned into
        // nullopt; other exceptions, such as a failed allocation, reach the caller.
        if (error != nullptr)
            *error =
                "property list line " + std::to_string(reader.lineOf(refusal.position)) + ": " + refusal.what;
        return std::nullopt;
    }
}
