#include "channel/Core/ZULPelagonError.h"

platform::Error ZULPelagonGetError(int64_t code, const std::optional<std::string>& description) {
  if (!description) return platform::Error(std::string(kZULPelagonErrorDomain), code);
  return platform::Error::withDescription(std::string(kZULPelagonErrorDomain), code, *description);
}

void ZULPelagon_NSDataToVector(const platform::Data* data, std::vector<uint8_t>* vector) {
  if (data && vector) vector->assign(data->begin(), data->end());
}

std::optional<platform::Data> ZULPelagon_NSDataFromVector(const std::vector<uint8_t>* vector) {
  if (!vector) return std::nullopt;
  return platform::Data(vector->begin(), vector->end());
}
