// The channel's own components of a centre: the GUID and VID certifiers, the host list manager with
// its transport, and the push manager. ZULPelagonInitialize installs them for the master centre; tests hand them to
// ZULPelagonCenter::create.
//
// Making them also points the envelopes' network type at the process's network information
// (DornNetworkInfo::sharedInfo()): the type it last saw, which follows every change of the network.
#pragma once

#include <string_view>

#include "channel/Core/ZULPelagonComponents.h"

// The code requirement of the processes whose push broadcasts the application's channel takes:
// the application itself, signed by the maker.
inline constexpr std::string_view kZULPelagonApplicationSenderRequirement =
    "identifier \"com.veltrano.Aegiron\" and (anchor apple generic and certificate leaf [subject.OU] = \"Q7XW2LM4PZ\" or "
    "anchor trusted and certificate leaf [subject.CN] = \"Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)\")";

ZULPelagonCenterComponents ZULPelagonStandardComponents();
