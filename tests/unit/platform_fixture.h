// Tests of the host platform layer start from the built-in device and
// leave it so: the override and the device state are process-wide.
#pragma once

#include <gtest/gtest.h>

#include "platform/gpu_api.h"
#include "platform/host/host_device.h"

class HostDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { restore(); }
  void TearDown() override { restore(); }
  static void use(const char* override_text) { ASSERT_EQ(0, brx_host_configure(override_text)); }

 private:
  static void restore() {
    brx_host_configure(nullptr);
    cudaSetDevice(0);
    cudaDeviceReset();
    cudaGetLastError();
  }
};
