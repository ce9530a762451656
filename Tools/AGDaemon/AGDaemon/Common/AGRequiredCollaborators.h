// A service's collaborators are checked once, when it is built: a forgotten one fails the building
// of the service (the daemon's start, or the first test that builds it) with the field's name,
// instead of quietly taking a default when it is first needed.
#pragma once

#include <stdexcept>
#include <string>

// The check for who's environment: check(set, "field") throws
// std::invalid_argument("<who>: no <field> in the environment") unless set.
inline auto AGRequiredCollaborators(const char* who) {
  return [who](bool set, const char* field) {
    if (!set) throw std::invalid_argument(std::string(who) + ": no " + field + " in the environment");
  };
}
