/*
 * Parses an XML property list into a PropertyList tree and looks up dictionary entries in it.
 * Parser is a recursive descent parser over a single string view: document() handles the outer
 * frame, value() counts the nesting and element() builds each node, calling value() again for
 * children. All methods share position_, which only moves forward, so each must leave it just past
 * what it consumed. Malformed input throws with a line number, and no partial tree is returned.
 */
#include <OstrelAudioServer/PropertyList.hpp>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace ostrel::platform::audioserver {

namespace {

// Holds a view, not a copy, so the text must outlive the parser. An instance parses one document,
// since position_ is never reset.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // The plist wrapper is optional: a document that is just <true/> parses as well, because the
    // tag already read is then taken as the root value.
    PropertyList document() {
        skipMisc();
        const Tag plist = openTag();
        PropertyList root;
        if (plist.name == "plist") {
            if (plist.empty)
                fail("empty plist");
            skipMisc();
            root = value(openTag());
            skipMisc();
            closeTag("plist");
        } else {
            root = value(plist);
        }
        skipMisc();
        // A second root value or stray text ends up here, as skipMisc stops at anything but space
        // and markup.
        if (position_ != text_.size())
            fail("text after the property list");
        return root;
    }

private:
    struct Tag {
        std::string name;
        bool empty = false; // <tag/>
    };

    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < position_ && i < text_.size(); ++i)
            line += text_[i] == '\n' ? 1 : 0;
        throw std::runtime_error("property list line " + std::to_string(line) + ": " + what);
    }

    // At the end of the text the substring is empty, so the test is false without a separate
    // bounds check.
    bool startsWith(std::string_view prefix) const {
        return text_.substr(position_, prefix.size()) == prefix;
    }

    void skipUntil(std::string_view end) {
        const auto found = text_.find(end, position_);
        if (found == std::string_view::npos)
            fail("unterminated markup");
        position_ = found + end.size();
    }

    void skipSpace() {
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_])))
            ++position_;
    }

    // Whitespace, comments, the XML declaration and the document type.
    void skipMisc() {
        // Comments and space can alternate in any number, so the loop runs until neither matches.
        for (;;) {
            skipSpace();
            if (startsWith("<!--"))
                skipUntil("-->");
            else if (startsWith("<?"))
                skipUntil("?>");
            else if (startsWith("<!DOCTYPE"))
                skipUntil(">");
            else
                return;
        }
    }

    // Leaves position_ just past '>'. For <plist version="1.0"> the name is "plist", as the space
    // ends it, and the attribute is skipped.
    Tag openTag() {
        if (!startsWith("<") || startsWith("</"))
            fail("expected an element");
        ++position_;
        Tag tag;
        while (position_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[position_]))))
            tag.name += text_[position_++];
        if (tag.name.empty())
            fail("expected an element name");
        // Attributes (plist's version) carry nothing we need.
        const auto end = text_.find('>', position_);
        if (end == std::string_view::npos)
            fail("unterminated element <" + tag.name + ">");
        // In <true/> position_ is at the slash and end one further, so empty is set. In <true> end
        // equals position_, and the character before it belongs to the name.
        tag.empty = end > position_ && text_[end - 1] == '/';
        position_ = end + 1;
        return tag;
    }

    // Accepts space before the bracket, as in </dict >. A longer name such as </dicts> passes the
    // prefix test but fails on the 's'.
    void closeTag(const std::string& name) {
        skipMisc();
        const std::string expected = "</" + name;
        if (!startsWith(expected))
            fail("expected </" + name + ">");
        position_ += expected.size();
        skipSpace();
        if (!startsWith(">"))
            fail("expected > after </" + name);
        ++position_;
    }

    // Reads up to the next '<' and keeps surrounding space. A child element fails in closeTag, so
    // these elements hold only text.
    std::string characters(const std::string& name) {
        const auto end = text_.find('<', position_);
        if (end == std::string_view::npos)
            fail("unterminated <" + name + ">");
        const std::string_view raw = text_.substr(position_, end - position_);
        // Must move before closeTag, which expects to find the '<'. raw stays valid because it
        // views text_ itself.
        position_ = end;
        closeTag(name);
        return decode(raw);
    }

    // Decodes in one pass, so "&amp;lt;" gives "&lt;" and not "<". Only the five predefined names
    // are known; numeric references fail like other unknown ones.
    std::string decode(std::string_view raw) const {
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                text += raw[i];
                continue;
            }
            const auto semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos)
                fail("unterminated entity");
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            if (entity == "amp")
                text += '&';
            else if (entity == "lt")
                text += '<';
            else if (entity == "gt")
                text += '>';
            else if (entity == "quot")
                text += '"';
            else if (entity == "apos")
                text += '\'';
            else
                fail("unknown entity &" + std::string(entity) + ";");
            // The loop's increment then steps past the semicolon, so the decoded character is not
            // examined again.
            i = semicolon;
        }
        return text;
    }

    // Bounds the nesting so a hostile file cannot exhaust the stack.
    static constexpr int maximumDepth = 64;

    // Every element passes through here, so depth_ counts open elements, not siblings: 64 levels
    // parse and the 65th fails. A throw skips the decrement, which is harmless because the parser
    // is then abandoned.
    PropertyList value(const Tag& tag) {
        if (++depth_ > maximumDepth)
            fail("nested too deeply");
        PropertyList result = element(tag);
        --depth_;
        return result;
    }

    PropertyList element(const Tag& tag) {
        const std::string& name = tag.name;
        // Both <true/> and <true></true> are accepted.
        if (name == "true" || name == "false") {
            if (!tag.empty)
                closeTag(name);
            return PropertyList(name == "true");
        }
        // Dates and data stay as their text; data is not decoded from base64.
        if (name == "string" || name == "date" || name == "data")
            return PropertyList(tag.empty ? std::string() : characters(name));
        // Handled before the loops below, which would look for a closing tag that a self-closed
        // element does not have.
        if (tag.empty && (name == "array" || name == "dict"))
            return name == "array" ? PropertyList(PropertyList::Array{})
                                   : PropertyList(PropertyList::Dictionary{});
        if (name == "integer" || name == "real") {
            if (tag.empty)
                fail("empty <" + name + ">");
            const std::string text = characters(name);
            if (name == "integer") {
                std::int64_t number = 0;
                // The whole text must be a number within 64 bits. "12a" stops at the 'a' and fails
                // the end test, and a value out of range sets error.
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
                if (error != std::errc() || end != text.data() + text.size())
                    fail("bad integer \"" + text + "\"");
                return PropertyList(number);
            }
            try {
                std::size_t used = 0;
                // std::stod ignores trailing text, so used is compared: "1.5x" uses 3 of 4
                // characters. Its own exceptions and this one are all turned into the error with a
                // line number.
                const double number = std::stod(text, &used);
                if (used != text.size())
                    throw std::invalid_argument(text);
                return PropertyList(number);
            } catch (const std::exception&) {
                fail("bad real \"" + text + "\"");
            }
        }
        if (name == "array") {
            PropertyList::Array items;
            for (;;) {
                skipMisc();
                // Any closing tag ends the list, and closeTag then insists that it is the array's
                // own.
                if (startsWith("</")) {
                    closeTag("array");
                    return PropertyList(std::move(items));
                }
                items.push_back(value(openTag()));
            }
        }
        if (name == "dict") {
            PropertyList::Dictionary entries;
            for (;;) {
                skipMisc();
                if (startsWith("</")) {
                    closeTag("dict");
                    return PropertyList(std::move(entries));
                }
                const Tag keyTag = openTag();
                if (keyTag.name != "key")
                    fail("expected <key> in <dict>");
                std::string key = keyTag.empty ? std::string() : characters("key");
                // Entries are a list in file order with no index, so each new key is compared with
                // the earlier ones. Without this find() would silently return the first of two
                // equal keys.
                for (const auto& entry : entries) {
                    if (entry.first == key)
                        fail("duplicate key \"" + key + "\"");
                }
                skipMisc();
                // A key without a value fails in openTag, which refuses the closing tag of the
                // dictionary.
                entries.emplace_back(std::move(key), value(openTag()));
            }
        }
        fail("unknown element <" + name + ">");
    }

    std::string_view text_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

} // namespace

PropertyList PropertyList::parse(std::string_view xml) {
    return Parser(xml).document();
}

// Null means either no such key or a value that is not a dictionary. The lookup covers one level,
// and the pointer is into this object.
const PropertyList* PropertyList::find(std::string_view key) const {
    const Dictionary* entries = dictionary();
    if (entries == nullptr)
        return nullptr;
    for (const auto& entry : *entries) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

} // namespace ostrel::platform::audioserver
