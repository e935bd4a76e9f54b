// The parsed form of a code requirement and its evaluation against a code
// identity. Shared by the Security sources only.
#pragma once

#include <OstrelPlatform/World.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

struct RequirementNode {
    enum class Kind {
        always,
        never,
        negation,
        conjunction,
        disjunction,
        anchorApple,
        anchorAppleGeneric,
        identifier,
        leafTeamEquals,
        leafTeamExists
    };
    Kind kind;
    std::string text; // identifier or team for the matching kinds
    std::vector<std::unique_ptr<RequirementNode>> operands;
};

enum class RequirementParse { parsed, invalid, unsupported };

// Parses `text`; on success `root` holds the expression.
RequirementParse parseRequirement(std::string_view text, std::unique_ptr<RequirementNode>& root);

bool satisfies(const RequirementNode& node, const CodeIdentity& identity);

} // namespace ostrel::platform
