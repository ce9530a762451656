// The request engine's own errors; every other error is the URL-loading system's, passed on as it
// came (domain "NSURLErrorDomain").
#pragma once

#include <string_view>

#include "platform/value/Value.h"

inline constexpr std::string_view kDornHttpRequestErrorDomain = "DornHttpRequestErrorDomain";

enum DornHttpRequestErrorCode : int {
  kDornHttpRequestErrorURLConnectionCannotInit = 800,
  kDornHttpRequestErrorFileHasBeenDownloading = 1000,
  kDornHttpRequestErrorCannotWriteDataToFile = 1001,
  kDornHttpRequestErrorInvalidResponseForFile = 1002,
  kDornHttpRequestErrorInvalidDownloadDestinationPath = 1003,
};

platform::Error dornHttpRequestError(int code);
