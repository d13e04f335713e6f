// The start of every test that talks to the service: the HTTPS service double with a throw-away
// certificate authority in a fresh folder, and the variables that point tavo-cli at it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service.h"
#include "testkit/testkit.h"

namespace tavo::e2e {

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    pki_ = doubles::makeTestPki(dir_.path());
    svc_ = std::make_unique<doubles::ServiceDouble>(
        doubles::ServiceOptions{.tls = true, .certFile = pki_.certFile, .keyFile = pki_.keyFile});
  }

  // The service's address, its certificate authority as the only one trusted, and no proxy
  // of the machine's between the two.
  std::map<std::string, std::optional<std::string>> serviceEnv() const {
    return {{"TAVO_API_BASE", svc_->base()},
            {"SSL_CERT_FILE", pki_.caFile},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt}};
  }

  testkit::TempDir dir_;
  doubles::TestPki pki_;
  std::unique_ptr<doubles::ServiceDouble> svc_;
};

}  // namespace tavo::e2e
