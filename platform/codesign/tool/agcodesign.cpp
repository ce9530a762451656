// agcodesign: signs programs and checks their signatures.
//
//   agcodesign sign --identifier ID --cert leaf.pem --key leaf.key [--chain chain.pem] PROGRAM...
//   agcodesign verify [--requirement TEXT] PROGRAM...
//
// verify prints the identifier, the leaf's subject and the anchor, and checks the requirement when
// one is given; the exit status is 0 only when every program passed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Requirement.h"

using namespace platform::codesign;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: agcodesign sign --identifier ID --cert PEM --key PEM [--chain PEM] PROGRAM...\n"
               "       agcodesign verify [--requirement TEXT] PROGRAM...\n");
  return 64;
}

const char* anchorName(AnchorKind k) {
  switch (k) {
    case AnchorKind::Vendor: return "vendor";
    case AnchorKind::Trusted: return "trusted";
    default: return "none";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::string identifier, requirement;
  bool haveRequirement = false;
  SigningIdentity identity;
  std::vector<std::string> programs;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--identifier") { if (!value(identifier)) return usage(); }
    else if (a == "--cert") { if (!value(identity.certificatePem)) return usage(); }
    else if (a == "--key") { if (!value(identity.keyPem)) return usage(); }
    else if (a == "--chain") { if (!value(identity.chainPem)) return usage(); }
    else if (a == "--requirement") { if (!value(requirement)) return usage(); haveRequirement = true; }
    else if (a.rfind("--", 0) == 0) return usage();
    else programs.push_back(a);
  }
  if (programs.empty()) return usage();

  int failures = 0;
  if (cmd == "sign") {
    if (identifier.empty() || identity.certificatePem.empty() || identity.keyPem.empty()) return usage();
    for (auto& p : programs) {
      auto st = signProgram(p, identifier, identity);
      if (!st) {
        std::fprintf(stderr, "%s: %s\n", p.c_str(), st.error().localizedDescription().c_str());
        ++failures;
      }
    }
  } else if (cmd == "verify") {
    std::optional<Requirement> req;
    if (haveRequirement) {
      auto r = Requirement::parse(requirement);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().localizedDescription().c_str());
        return 65;
      }
      req = r.value();
    }
    for (auto& p : programs) {
      auto info = checkProgramAtPath(p, TrustStore::system());
      if (!info) {
        std::printf("%s: invalid (%lld): %s\n", p.c_str(), (long long)info.error().code,
                    info.error().localizedDescription().c_str());
        ++failures;
        continue;
      }
      bool ok = !req || req->isSatisfiedBy(*info);
      std::printf("%s: identifier=%s leaf=\"%s\" anchor=%s%s\n", p.c_str(), info->identifier.c_str(),
                  info->chain.empty() ? "" : info->chain[0].subjectField("CN").c_str(), anchorName(info->anchor),
                  req ? (ok ? " requirement=satisfied" : " requirement=failed") : "");
      if (!ok) ++failures;
    }
  } else {
    return usage();
  }
  return failures ? 1 : 0;
}
