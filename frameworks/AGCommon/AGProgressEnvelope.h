// The envelopes of the two messages a scan sends for every file (155, the file being scanned, and
// 165, every first-level folder with its state), read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "frameworks/AGCommon/AGMessageEnvelope.h"

// The envelope of an AGScanningFileMessage or an AGScanFolderMessage read straight from its bytes,
// when they hold the objects and keys in the order the archiver writes them: the same envelope
// AGUnarchiveEnvelope gives for them, made with no property-list values in between. nullopt for
// anything else (another message, another layout, a damaged or hostile list): the general
// unarchiver decides about those.
std::optional<AGMessageEnvelope> AGReadProgressEnvelope(const uint8_t* bytes, size_t size);

// The envelope as the general unarchiver reads it, whatever it holds (what AGUnarchiveEnvelope gives
// for everything AGReadProgressEnvelope leaves).
platform::Result<AGMessageEnvelope> AGUnarchiveEnvelopeInGeneral(const uint8_t* bytes, size_t size);
