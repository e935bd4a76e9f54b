/*
 * Turns the text of a code requirement into a tree of RequirementNode and evaluates such a tree
 * against a code identity. The parser works by recursive descent with one token of lookahead:
 * expression handles "or", term handles "and", and factor and primary handle negation, parentheses
 * and the single tests. Errors are not thrown; fail records the outcome and moves to the end of
 * the text, the methods still return some node, and parse reports the outcome at the end. A tree
 * is therefore meaningful only when the result is parsed. satisfies then walks it recursively and
 * changes nothing.
 */
#include "Requirement.hpp"

#include <cctype>

namespace ostrel::platform {
namespace {

// A default token has kind end, so resetting the current token to Token{} is what marks the end of
// the text.
struct Token {
    enum class Kind { word, string, symbol, end } kind = Kind::end;
    std::string text;
};

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) { advance(); }

    // The outcome is tested before the leftover token, since fail also sets the token to end. Text
    // after a complete expression, as in "always always", is invalid.
    RequirementParse parse(std::unique_ptr<RequirementNode>& root) {
        root = expression();
        if (outcome_ != RequirementParse::parsed)
            return outcome_;
        if (current_.kind != Token::Kind::end)
            return RequirementParse::invalid;
        return RequirementParse::parsed;
    }

private:
    // Dots, hyphens and underscores belong to words, so subject.OU and com.example.app each come
    // out as one token without quotes.
    static bool isWordCharacter(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    }

    void advance() {
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_])))
            ++position_;
        current_ = Token{};
        if (position_ >= text_.size())
            return;
        const char c = text_[position_];
        if (c == '"') {
            std::string value;
            ++position_;
            for (;;) {
                if (position_ >= text_.size()) {
                    fail(RequirementParse::invalid);
                    return;
                }
                char next = text_[position_++];
                if (next == '"')
                    break;
                // A backslash makes the next character literal, so \" puts a quote in the value
                // and \n gives the letter n, not a line break.
                if (next == '\\') {
                    if (position_ >= text_.size()) {
                        fail(RequirementParse::invalid);
                        return;
                    }
                    next = text_[position_++];
                }
                value.push_back(next);
            }
            current_ = Token{Token::Kind::string, std::move(value)};
        } else if (isWordCharacter(c)) {
            const std::size_t start = position_;
            while (position_ < text_.size() && isWordCharacter(text_[position_]))
                ++position_;
            current_ = Token{Token::Kind::word, std::string(text_.substr(start, position_ - start))};
        } else {
            // Any other character becomes a symbol of its own, even one the grammar has no use
            // for; the parsing methods turn those down.
            ++position_;
            current_ = Token{Token::Kind::symbol, std::string(1, c)};
        }
    }

    // Keeps the first failure and drops later ones. In "(anchor trusted)" the word trusted sets
    // unsupported; the parenthesis is then no longer found and calls fail with invalid, but
    // unsupported stands. Moving to the end of the text makes the "and" and "or" loops stop.
    void fail(RequirementParse outcome) {
        if (outcome_ == RequirementParse::parsed)
            outcome_ = outcome;
        current_ = Token{};
        position_ = text_.size();
    }

    bool isWord(std::string_view word) const {
        return current_.kind == Token::Kind::word && current_.text == word;
    }
    bool isSymbol(char symbol) const {
        return current_.kind == Token::Kind::symbol && current_.text.size() == 1 &&
               current_.text[0] == symbol;
    }

    static std::unique_ptr<RequirementNode> node(RequirementNode::Kind kind, std::string text = {}) {
        auto created = std::make_unique<RequirementNode>();
        created->kind = kind;
        created->text = std::move(text);
        return created;
    }

    // Words such as apple, generic, leaf and exists are not in this list, so they can serve as
    // bare values. A listed word can be a value only in quotes, since isWord does not match string
    // tokens.
    bool isKeyword() const {
        for (const char* keyword :
             {"and", "or", "anchor", "identifier", "certificate", "cert", "always", "never"})
            if (isWord(keyword))
                return true;
        return false;
    }

    // A quoted text or a bare word that is not a keyword.
    bool stringValue(std::string& value) {
        if (current_.kind == Token::Kind::string || (current_.kind == Token::Kind::word && !isKeyword())) {
            value = current_.text;
            advance();
            return true;
        }
        fail(RequirementParse::invalid);
        return false;
    }

    // A single term is returned as it is. With "or", the operands go side by side into one node,
    // so "a or b or c" gives one disjunction of three and not a nested pair.
    std::unique_ptr<RequirementNode> expression() {
        auto first = term();
        if (!isWord("or"))
            return first;
        auto either = node(RequirementNode::Kind::disjunction);
        either->operands.push_back(std::move(first));
        while (isWord("or")) {
            advance();
            either->operands.push_back(term());
        }
        return either;
    }

    // "and" binds tighter than "or" because expression takes whole terms as operands: "always or
    // never and never" is always or (never and never), which is true.
    std::unique_ptr<RequirementNode> term() {
        auto first = factor();
        if (!isWord("and"))
            return first;
        auto both = node(RequirementNode::Kind::conjunction);
        both->operands.push_back(std::move(first));
        while (isWord("and")) {
            advance();
            both->operands.push_back(factor());
        }
        return both;
    }

    std::unique_ptr<RequirementNode> factor() {
        // Nesting is bounded so a hostile text cannot exhaust the stack.
        if (++depth_ > 64) {
            fail(RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        auto result = primary();
        // Given back on return, so the limit applies to nesting and not to the number of factors
        // side by side.
        --depth_;
        return result;
    }

    std::unique_ptr<RequirementNode> primary() {
        if (isSymbol('!')) {
            advance();
            auto negation = node(RequirementNode::Kind::negation);
            // Takes a factor and not an expression, so "!" covers only what directly follows:
            // "!always and never" negates always alone.
            negation->operands.push_back(factor());
            return negation;
        }
        if (isSymbol('(')) {
            advance();
            auto inner = expression();
            if (!isSymbol(')'))
                fail(RequirementParse::invalid);
            else
                advance();
            return inner;
        }
        if (isWord("always") || isWord("never")) {
            const bool always = isWord("always");
            advance();
            return node(always ? RequirementNode::Kind::always : RequirementNode::Kind::never);
        }
        if (isWord("anchor")) {
            advance();
            if (!isWord("apple")) {
                // Other anchors (trusted, a certificate hash) exist on the platform.
                fail(current_.kind == Token::Kind::word ? RequirementParse::unsupported
                                                        : RequirementParse::invalid);
                return node(RequirementNode::Kind::never);
            }
            advance();
            // "generic" is optional and picks the wider test; without it the anchor must be apple
            // itself.
            if (isWord("generic")) {
                advance();
                return node(RequirementNode::Kind::anchorAppleGeneric);
            }
            return node(RequirementNode::Kind::anchorApple);
        }
        if (isWord("identifier")) {
            advance();
            // The equals sign may be left out here, unlike after the certificate field, where it
            // is required.
            if (isSymbol('='))
                advance();
            std::string value;
            // The result can be ignored because stringValue has already recorded a failure in
            // outcome_, and parse then reports it.
            stringValue(value);
            return node(RequirementNode::Kind::identifier, std::move(value));
        }
        if (isWord("certificate") || isWord("cert"))
            return certificate();
        fail(RequirementParse::invalid);
        return node(RequirementNode::Kind::never);
    }

    // Accepts leaf[subject.OU] followed by exists, or by = and a value. A word other than leaf is
    // reported as unsupported, anything else in its place as invalid.
    std::unique_ptr<RequirementNode> certificate() {
        advance();
        if (!isWord("leaf")) {
            fail(current_.kind == Token::Kind::word ? RequirementParse::unsupported
                                                    : RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        advance();
        if (!isSymbol('[')) {
            fail(RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        advance();
        if (current_.kind != Token::Kind::word) {
            fail(RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        const std::string field = current_.text;
        advance();
        if (!isSymbol(']')) {
            fail(RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        advance();
        // Judged only after the closing bracket, so a malformed subscript is invalid while a
        // well-formed one naming another field is unsupported.
        if (field != "subject.OU") {
            fail(RequirementParse::unsupported);
            return node(RequirementNode::Kind::never);
        }
        if (isWord("exists")) {
            advance();
            return node(RequirementNode::Kind::leafTeamExists);
        }
        if (!isSymbol('=')) {
            fail(RequirementParse::invalid);
            return node(RequirementNode::Kind::never);
        }
        advance();
        std::string value;
        stringValue(value);
        return node(RequirementNode::Kind::leafTeamEquals, std::move(value));
    }

    std::string_view text_;
    std::size_t position_ = 0;
    Token current_;
    RequirementParse outcome_ = RequirementParse::parsed;
    int depth_ = 0;
};

} // namespace

RequirementParse parseRequirement(std::string_view text, std::unique_ptr<RequirementNode>& root) {
    return Parser(text).parse(root);
}

// Conjunctions stop at the first operand that fails and disjunctions at the first that holds. The
// signed and intact state of the identity is not looked at here; the caller must have settled that
// first.
bool satisfies(const RequirementNode& node, const CodeIdentity& identity) {
    using Kind = RequirementNode::Kind;
    // Without a certificate chain (ad hoc signatures) there is no leaf to match.
    const bool hasCertificate = identity.anchor != CodeAnchor::none || !identity.teamIdentifier.empty();
    switch (node.kind) {
    case Kind::always:
        return true;
    case Kind::never:
        return false;
    case Kind::negation:
        return !satisfies(*node.operands.front(), identity);
    case Kind::conjunction:
        for (const auto& operand : node.operands)
            if (!satisfies(*operand, identity))
                return false;
        return true;
    case Kind::disjunction:
        for (const auto& operand : node.operands)
            if (satisfies(*operand, identity))
                return true;
        return false;
    case Kind::anchorApple:
        return identity.anchor == CodeAnchor::apple;
    case Kind::anchorAppleGeneric:
        // Code anchored as apple meets the generic test too, but appleGeneric does not meet the
        // plain apple test above.
        return identity.anchor == CodeAnchor::apple || identity.anchor == CodeAnchor::appleGeneric;
    case Kind::identifier:
        return identity.signingIdentifier == node.text;
    // The test for an empty team keeps code without a team from matching a requirement whose
    // quoted value is empty.
    case Kind::leafTeamEquals:
        return hasCertificate && !identity.teamIdentifier.empty() && identity.teamIdentifier == node.text;
    case Kind::leafTeamExists:
        return hasCertificate && !identity.teamIdentifier.empty();
    }
    // Reached only if kind holds a value outside the enumeration; such a node counts as not
    // satisfied.
    return false;
}

} // namespace ostrel::platform
