// Code requirements: a parsed expression in the requirement language, evaluated against the
// signing information of a program.
//
// The language subset understood here:
//   anchor apple | anchor apple generic      the chain ends at the platform vendor's anchor
//   anchor trusted                           the chain ends at any anchor this system trusts
//   identifier "com.example.app"             the signing identifier (quotes optional, "=" optional)
//   certificate <slot> [subject.CN] = "..."  a subject field of a certificate of the chain
//   certificate <slot> [field.<oid>]         the certificate carries that extension ("exists" optional)
//   expr and expr, expr or expr, ! expr, ( expr ), /* comments */
// where <slot> is "leaf", "root", "anchor" or a number (0 = leaf, 1 = its issuer, ..., -1 = anchor).
// Subject fields: CN, OU, O, C, L, ST, UID, emailAddress. "and" binds tighter than "or".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/SigningInfo.h"
#include "platform/value/Value.h"

namespace platform::codesign {

class Requirement {
 public:
  // Parses text; an error (domain kCodeSignErrorDomain, code errSecCSReqInvalid) names the
  // position of the first fault.
  static Result<Requirement> parse(std::string_view text);

  bool isSatisfiedBy(const SigningInfo& info) const;
  const std::string& text() const { return text_; }

  struct Node;

 private:
  std::string text_;
  std::shared_ptr<const Node> root_;
};

}  // namespace platform::codesign
