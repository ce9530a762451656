// What the extension reads about a flow's source application (the flow category): the company and
// the product, the third and the fourth dot-separated components of the source application
// identifier ("<team>.com.<company>.<product>..."), cached together on the flow object the first
// time a read finds the cache empty. An identifier with three components or fewer has neither.
#pragma once

#include <optional>
#include <string>

#include "platform/netfilter/Filter.h"

std::optional<std::string> AGFlowCompanyName(const platform::netfilter::FilterFlow& flow);
std::optional<std::string> AGFlowProductName(const platform::netfilter::FilterFlow& flow);
// The first component (the signer's team) when the identifier has a company.
std::optional<std::string> AGFlowTeamIdentifier(const platform::netfilter::FilterFlow& flow);
