// A test fixture with one emulated Mirel device on the bus.
#pragma once

#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"
#include "kpUpdateRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

inline mirel::DeviceConfig StandardDevice() {
  mirel::DeviceConfig config;
  config.serial = 4711;
  config.platform = 0x0102;
  config.SetVersion("1.4.2 (build 77)");
  return config;
}

class EmulatedDevice : public ::testing::Test {
 protected:
  // Puts a device on the bus, replacing any earlier one.
  void Attach(const mirel::DeviceConfig& config = StandardDevice(), mirel::TestbedOptions options = {}) {
    m_bed.reset();
    if (!m_device) m_device = std::make_unique<mirel::MirelDevice>(config);
    m_device->Configure(config);
    m_bed = std::make_unique<mirel::UsbTestbed>(*m_device, options);
  }

  mirel::MirelDevice& Device() { return *m_device; }
  mirel::UsbTestbed& Bed() { return *m_bed; }

  // The frames the device received, in order.
  std::vector<mirel::LogEntry> Frames() const {
    std::vector<mirel::LogEntry> frames;
    for (const mirel::LogEntry& e : m_device->Log())
      if (e.kind == mirel::LogEntry::Kind::Frame) frames.push_back(e);
    return frames;
  }

  // Device links live in the test body, so they are closed before the bus
  // goes away here.
  void TearDown() override { m_bed.reset(); }

 private:
  std::unique_ptr<mirel::MirelDevice> m_device;
  std::unique_ptr<mirel::UsbTestbed> m_bed;
};

// Milliseconds that `f` takes.
template <typename F>
long long ElapsedMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
