// A request with a multipart form body: DornHttpFormDataRequest.
//
// Both starts build the body first: method POST, a boundary "dOrnSecURe" followed by a new UUID,
// the header "Content-Type: multipart/form-data; boundary=...", and for every part in order its
// boundary line, Content-Disposition with the quoted name and file name, Content-Type, an empty
// line and the bytes; one closing boundary after the last. A double quote, CR or LF in a name or
// file name is written as %22, %0D or %0A, so a name cannot end its quotes or add header lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/DornComponents/Http/DornHttpRequest.h"

class DornHttpFormDataRequest : public DornHttpRequest {
 public:
  struct Part {
    std::string key, fileName, contentType;
    Data data;
  };

  static std::shared_ptr<DornHttpFormDataRequest> requestWithURL(Url url);
  explicit DornHttpFormDataRequest(std::optional<Url> url = std::nullopt) : DornHttpRequest(std::move(url)) {}

  // Without bytes nothing is added. Defaults: key "file", content type "application/octet-stream",
  // file name the current time in milliseconds since 1970.
  void addData(const Data& data, const std::string& fileName, const std::string& contentType, const std::string& key);
  const std::vector<Part>& postData() const { return postData_; }

  void startAsynchronous() override;
  void startSynchronous() override;

  // The body for a boundary (what the starts send).
  Data buildBody(const std::string& boundary) const;

 private:
  void prepareBody();
  std::vector<Part> postData_;
};
