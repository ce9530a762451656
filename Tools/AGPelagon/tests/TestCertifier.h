// A GUID certifier for the tests of the channel's helpers: a stored GUID, and a count of the
// registrations asked for.
#pragma once

#include <optional>
#include <string>

#include "channel/Core/ZULPelagonComponents.h"

struct TestCertifier final : ZULPelagonGUIDCertifying {
  std::optional<std::string> GUID() const override { return guid; }
  bool shouldRegisterGUID() override { return !guid; }
  void registerGUID() override { ++registrations; }
  void _saveGUID(const std::string& g) override { guid = g; }
  void _resetGUID() override { guid.reset(); }
  std::optional<std::string> guid = std::string("G");
  int registrations = 0;
};
