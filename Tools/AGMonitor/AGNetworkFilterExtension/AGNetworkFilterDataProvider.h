// The extension's filter-data provider: its rules let the built-in hosts, the hosts listed in the
// bundle's resource "AGNetworkFilterWhitelist" and all UDP traffic through; every other new flow
// comes to handleNewFlow, which passes the maker's and the platform vendor's applications (the
// vendor's browser excepted) and puts the rest to the monitor, pausing the flow until it answers.
//
// The maker's applications are those whose identifier names the company "veltrano" and whose
// signer is the maker's team (Q7XW2LM4PZ); the vendor's are those naming "apple" signed by the
// vendor's own team: a program of another developer that only names itself after the maker or
// the vendor is put to the monitor like any other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"
#include "platform/netfilter/FilterDataProvider.h"

class AGNetworkFilterDataProvider : public platform::netfilter::FilterDataProvider {
 public:
  // The main bundle and the default connection (what the machinery makes).
  AGNetworkFilterDataProvider();
  AGNetworkFilterDataProvider(std::string bundlePath, std::shared_ptr<AGNetworkFilterConnection> connection);

  void startFilter(platform::netfilter::FilterCompletion completion) override;
  void stopFilter(platform::netfilter::StopReason reason, std::function<void()> completion) override;
  platform::netfilter::NewFlowVerdict handleNewFlow(const platform::netfilter::FilterFlowRef& flow) override;
  // While the monitor's connection can take a question without waiting for room
  // (AGNetworkFilterConnection::canAskAtOnce).
  bool answersNewFlowsAtOnce() const override;
  platform::netfilter::DataVerdict handleInboundData(const platform::netfilter::FilterFlowRef& flow, size_t offset,
                                                     const platform::Data& bytes) override;
  platform::netfilter::DataVerdict handleOutboundData(const platform::netfilter::FilterFlowRef& flow, size_t offset,
                                                      const platform::Data& bytes) override;
  platform::netfilter::DataVerdict handleInboundDataComplete(const platform::netfilter::FilterFlowRef& flow) override;
  platform::netfilter::DataVerdict handleOutboundDataComplete(const platform::netfilter::FilterFlowRef& flow) override;

  // The settings startFilter applies, or the error reading the whitelist.
  platform::Result<platform::netfilter::FilterSettings> buildSettings() const;
  static const std::vector<std::string>& builtInHosts();
  static bool shouldSkip(const platform::netfilter::FilterFlow& flow);

 private:
  static bool _shouldSkipCompany(const std::optional<std::string>& company, const std::optional<std::string>& product,
                                 const std::optional<std::string>& team);
  const std::string bundlePath_;
  const std::shared_ptr<AGNetworkFilterConnection> connection_;
};
