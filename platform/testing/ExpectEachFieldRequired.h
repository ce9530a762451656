// A table test of an environment whose fields are all required: each case forgets one field of a
// complete environment, and building from it must throw std::invalid_argument naming that field.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

// build makes the service from the environment it is handed (a factory, or a constructor with more
// arguments); the first form builds Built from the environment alone.
template <class Env>
void expectEachFieldRequired(const Env& complete,
                             const std::vector<std::pair<const char*, std::function<void(Env&)>>>& forgetOne,
                             const std::function<void(Env)>& build) {
  for (const auto& [field, forget] : forgetOne) {
    Env env = complete;
    forget(env);
    try {
      build(std::move(env));
      ADD_FAILURE() << "built without " << field;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).find(std::string(" ") + field + " ") != std::string::npos) << e.what();
    }
  }
}

template <class Built, class Env>
void expectEachFieldRequired(const Env& complete,
                             const std::vector<std::pair<const char*, std::function<void(Env&)>>>& forgetOne) {
  expectEachFieldRequired<Env>(complete, forgetOne, [](Env env) { Built unbuilt(std::move(env)); });
}

}  // namespace platform::testing
