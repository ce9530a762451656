// One batch of feature records to the back end: command 3651 with CSFeature (the records in order
// and the installation's product, LC and version). The answer's result 0 finishes it; an empty
// answer fails it with -104, one without a readable result with -103, a non-zero result with -105.
#pragma once

#include <memory>
#include <vector>

#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/DornFeature/DornFeatureModel.h"

class DornFeatureReportRequest final : public ZULPelagonBaseRequest {
 public:
  explicit DornFeatureReportRequest(std::shared_ptr<ZULPelagonCenter> center = nullptr)
      : ZULPelagonBaseRequest(std::move(center)) {}

  // Starts the request when it holds records; an empty one fails at once with -99.
  void report();
  bool getCmdId(int32_t* cmdID, Bytes* requestData) override;
  void didPelagonDataFinish(const Bytes& body) override;

  std::vector<DornFeatureModel> features;
};
