/*
 * Serialises a structure into a new vector and throws on failure, so that tests can use the result
 * directly inside an expression.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "channel/Wire/ZULPelagonSerialize.h"
#include "components/Uvex/tests/TestUtil.h"

namespace wiretest {

using uvextest::bytes;
using uvextest::hex;

template <class T>
std::vector<uint8_t> encode(const T& v) {
  std::vector<uint8_t> out;
  if (!ZULPelagonSerializeVellObject(v, out)) throw std::runtime_error("encoding failed");
  return out;
}

}  // namespace wiretest
