// A reader of XML property lists, the format of bundle info files: dict,
// array, string, integer, real, true, false and data, with the five named
// character entities and numeric character references.
#include <Foundation/NSBundle.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// A recursive descent over one string, with position_ as the only cursor. The value routines are
// entered with the opening tag already read and, on success, leave position_ just past the
// matching closing tag. Failure is an empty optional that each caller passes straight up;
// position_ is not rewound, so a Reader serves for a single call of document().
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<std::any> document() {
        skipMisc();
        Tag root;
        if (!readTag(root) || root.name != "plist" || root.closing)
            return std::nullopt;
        if (root.empty)
            return NSPropertyListDictionary{};
        skipMisc();
        Tag first;
        if (!readTag(first))
            return std::nullopt;
        // An open root holds exactly one value. `<plist></plist>` fails here because valueFor
        // refuses a closing tag, and a second value fails below, where the closing plist tag is
        // expected.
        auto value = valueFor(first);
        if (!value)
            return std::nullopt;
        skipMisc();
        Tag end;
        if (!readTag(end) || !end.closing || end.name != "plist")
            return std::nullopt;
        skipMisc();
        if (position_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false; // </name>
        bool empty = false;   // <name/>
    };

    // substr throws if position_ is past the end; it cannot be, since every advance stops at
    // text_.size() at most. At the end itself the rest is empty and no prefix matches.
    bool startsWith(std::string_view prefix) const { return text_.substr(position_).starts_with(prefix); }

    // Searches from the cursor and leaves it where it was when the terminator is missing.
    bool skipPast(std::string_view terminator) {
        const auto found = text_.find(terminator, position_);
        if (found == std::string_view::npos)
            return false;
        position_ = found + terminator.size();
        return true;
    }

    // Whitespace, the XML declaration, the document type and comments.
    void skipMisc() {
        // Loops because these items may follow one another in any number and order. An
        // unterminated one leaves position_ on its '<', so the caller's next readTag, name check
        // or end-of-text check turns it into a failure.
        for (;;) {
            while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                                text_[position_] == '\n' || text_[position_] == '\r'))
                ++position_;
            if (startsWith("<?")) {
                if (!skipPast("?>"))
                    return;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return;
            } else if (startsWith("<!DOCTYPE")) {
                if (!skipPast(">"))
                    return;
            } else {
                return;
            }
        }
    }

    // Reads one tag at the cursor, without skipping whitespace first, so callers that allow space
    // run skipMisc before it. Once a '>' is found the cursor moves past it even if the tag is then
    // refused; callers give up on false, so nothing is read twice.
    bool readTag(Tag& tag) {
        if (position_ >= text_.size() || text_[position_] != '<')
            return false;
        const auto end = text_.find('>', position_);
        if (end == std::string_view::npos)
            return false;
        std::string_view inside = text_.substr(position_ + 1, end - position_ - 1);
        position_ = end + 1;
        tag = Tag{};
        if (inside.starts_with("/")) {
            tag.closing = true;
            inside.remove_prefix(1);
        }
        if (inside.ends_with("/")) {
            tag.empty = true;
            inside.remove_suffix(1);
        }
        // For `<plist version="1.0">` the name is cut at the space, giving "plist", and the
        // attribute text is dropped unread. Without a space nameEnd is npos and substr takes
        // everything.
        const auto nameEnd = inside.find_first_of(" \t\r\n");
        tag.name = std::string(inside.substr(0, nameEnd));
        // Attributes are allowed on the root element only.
        if (nameEnd != std::string_view::npos && tag.name != "plist")
            return false;
        return !tag.name.empty() && !(tag.closing && tag.empty);
    }

    // Expects a code point already checked to be in range and not a surrogate. The lead byte holds
    // the top bits and each following byte six more: 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes
    // 0xE2 0x82 0xAC.
    static void appendUTF8(std::string& out, std::uint32_t code) {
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

    // Character data up to the closing tag `name`, with entities decoded.
    std::optional<std::string> textUntilClose(const std::string& name) {
        std::string out;
        // Whitespace is kept as written. The loop stops at the first '<', which must begin the
        // expected closing tag, so a nested element or a comment inside the text makes the whole
        // value fail.
        while (position_ < text_.size() && text_[position_] != '<') {
            const char c = text_[position_];
            if (c != '&') {
                out.push_back(c);
                ++position_;
                continue;
            }
            const auto semicolon = text_.find(';', position_);
            if (semicolon == std::string_view::npos)
                return std::nullopt;
            const std::string_view entity = text_.substr(position_ + 1, semicolon - position_ - 1);
            position_ = semicolon + 1;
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
            else if (entity.starts_with("#")) {
                const bool hex = entity.starts_with("#x");
                const std::string digits(entity.substr(hex ? 2 : 1));
                if (digits.empty())
                    return std::nullopt;
                char* end = nullptr;
                const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                // Requires that all digits were used, then that the code is a nonzero Unicode
                // scalar value; D800 to DFFF are surrogates, which UTF-8 may not encode. A number
                // too large for strtoul comes back as ULONG_MAX and fails the range check, so
                // errno is not needed. `&#x41;` passes "41" in base 16 and yields 'A'.
                if (*end != '\0' || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                    return std::nullopt;
                appendUTF8(out, static_cast<std::uint32_t>(code));
            } else {
                return std::nullopt;
            }
        }
        Tag close;
        if (!readTag(close) || !close.closing || close.name != name)
            return std::nullopt;
        return out;
    }

    // Each character adds six bits to buffer, and a byte is taken off whenever eight or more are
    // waiting. For "TWE=": T and W give 12 bits, of which the top eight are 'M' and four stay; E
    // makes ten, giving 'a' and two left over, which are dropped at the end.
    static std::optional<std::vector<std::uint8_t>> base64(const std::string& text) {
        std::vector<std::uint8_t> bytes;
        std::uint32_t buffer = 0;
        int bits = 0;
        bool padding = false;
        for (char c : text) {
            int value;
            if (c >= 'A' && c <= 'Z')
                value = c - 'A';
            else if (c >= 'a' && c <= 'z')
                value = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                value = c - '0' + 52;
            else if (c == '+')
                value = 62;
            else if (c == '/')
                value = 63;
            else if (c == '=') {
                padding = true;
                continue;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            else
                return std::nullopt;
            // After the first '=' only more '=' or whitespace may follow.
            if (padding)
                return std::nullopt;
            buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                // The cast keeps the low eight bits, so bits of bytes already written may stay in
                // buffer until later shifts push them out.
                bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
            }
        }
        return bytes;
    }

    // Every value passes through here, scalars included, so each counts as a level: the innermost
    // of 64 nested arrays can only be empty. depth_ is restored on failure too, because
    // containedValue reports failure by its return value.
    std::optional<std::any> valueFor(const Tag& tag) {
        if (tag.closing)
            return std::nullopt;
        // A bound on nesting keeps a hostile file from exhausting the stack.
        if (depth_ >= maximumDepth)
            return std::nullopt;
        ++depth_;
        auto value = containedValue(tag);
        --depth_;
        return value;
    }

    // Chooses the C++ type held in the std::any, which a reader must name exactly in any_cast:
    // bool, std::string, std::vector<std::uint8_t>, std::int64_t, double, or one of the two
    // container types. A self-closed string or data element gives an empty value, but an empty
    // number is refused.
    std::optional<std::any> containedValue(const Tag& tag) {
        if (tag.name == "true" || tag.name == "false") {
            if (!tag.empty) {
                Tag close;
                if (!readTag(close) || !close.closing || close.name != tag.name)
                    return std::nullopt;
            }
            return std::any(tag.name == "true");
        }
        if (tag.name == "dict")
            return dictionary(tag);
        if (tag.name == "array")
            return array(tag);
        if (tag.name != "string" && tag.name != "integer" && tag.name != "real" && tag.name != "data")
            return std::nullopt;
        std::string text;
        if (!tag.empty) {
            auto content = textUntilClose(tag.name);
            if (!content)
                return std::nullopt;
            text = std::move(*content);
        }
        if (tag.name == "string")
            return std::any(std::move(text));
        if (tag.name == "data") {
            auto bytes = base64(text);
            if (!bytes)
                return std::nullopt;
            return std::any(std::move(*bytes));
        }
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        // Without this check an empty text would pass as 0, since the conversion would stop at
        // once on the terminating NUL that the later test takes as success.
        if (first == std::string::npos)
            return std::nullopt;
        // The conversion functions skip leading space but stop at trailing space, so "42" followed
        // by a newline would fail the end test if it were not trimmed.
        const std::string trimmed = text.substr(first, last - first + 1);
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        if (tag.name == "integer") {
            const long long value = std::strtoll(trimmed.c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE)
                return std::nullopt;
            return std::any(static_cast<std::int64_t>(value));
        }
        const double value = std::strtod(trimmed.c_str(), &end);
        if (*end != '\0')
            return std::nullopt;
        return std::any(value);
    }

    // Entries alternate between a key element and one value, with whitespace and comments allowed
    // between them. A key with no value fails, because the closing dict tag then reaches valueFor
    // as a closing tag.
    std::optional<std::any> dictionary(const Tag& tag) {
        NSPropertyListDictionary entries;
        if (tag.empty)
            return std::any(std::move(entries));
        for (;;) {
            skipMisc();
            Tag next;
            if (!readTag(next))
                return std::nullopt;
            if (next.closing && next.name == "dict")
                return std::any(std::move(entries));
            if (next.name != "key" || next.closing)
                return std::nullopt;
            std::string key;
            if (!next.empty) {
                auto content = textUntilClose("key");
                if (!content)
                    return std::nullopt;
                key = std::move(*content);
            }
            skipMisc();
            Tag valueTag;
            if (!readTag(valueTag))
                return std::nullopt;
            auto value = valueFor(valueTag);
            if (!value)
                return std::nullopt;
            // A repeated key replaces the earlier value.
            entries[key] = std::move(*value);
        }
    }

    std::optional<std::any> array(const Tag& tag) {
        NSPropertyListArray values;
        if (tag.empty)
            return std::any(std::move(values));
        for (;;) {
            skipMisc();
            Tag next;
            if (!readTag(next))
                return std::nullopt;
            // Any other closing tag falls through to valueFor, which refuses it, so mismatched
            // nesting ends the parse.
            if (next.closing && next.name == "array")
                return std::any(std::move(values));
            auto value = valueFor(next);
            if (!value)
                return std::nullopt;
            values.push_back(std::move(*value));
        }
    }

    static constexpr int maximumDepth = 64;
    std::string_view text_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

} // namespace

// The Reader only views text, which outlives it here. Names and contents are copied into strings
// and vectors as they are read, so the result does not depend on text afterwards.
std::optional<std::any> NSPropertyListFromXML(const std::string& text) {
    return Reader(text).document();
}
