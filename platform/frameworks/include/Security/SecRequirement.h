// Code requirements written in the platform's requirement language. The
// stand-in reads this part of it:
//   expression  := term { "or" term }
//   term        := factor { "and" factor }
//   factor      := "!" factor | "(" expression ")" | "always" | "never"
//                | "anchor" "apple" [ "generic" ]
//                | "identifier" [ "=" ] string
//                | ( "certificate" | "cert" ) "leaf" "[" "subject.OU" "]" ( "=" string | "exists" )
//   string      := a double-quoted text (\" and \\ escaped) or a bare word of
//                  letters, digits, ".", "-" and "_"
// Other certificate slots and fields are known to the platform but not
// simulated here: they fail with errSecCSReqUnsupported.
#pragma once

#include <Security/SecBase.h>

extern "C" {

CFTypeID SecRequirementGetTypeID(void);

// errSecCSReqInvalid when the text is not a requirement. The caller releases
// *requirement.
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement);

} // extern "C"
