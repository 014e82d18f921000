// The USB transport against the emulated device, through libusb's real
// backend.
#include "device_fixture.h"
#include "kpUsbDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirel::LogEntry;

// Exposes what the transport keeps, for the checks below.
class Transport : public kpUsbDevice {
 public:
  // 0x81 is endpoint 1 with USB's IN direction bit 0x80 set, while an OUT endpoint such as 2
  // leaves that bit clear.
  Transport(int out = 2, int in = 0x81) : kpUsbDevice(out, in) {}
  int OutPipe() const { return m_outPipe; }
  int InPipe() const { return m_inPipe; }
  uint16_t VendorId() const { return m_vendorId; }
  uint16_t ProductId() const { return m_productId; }
};

using TransportTest = EmulatedDevice;

// 0x81 & 0x0F is 1 and 0x8F & 0x0F is 15, so the direction bit is dropped and the highest endpoint
// number USB allows still fits. This needs no device, as the constructor alone settles both pipes.
TEST(TransportPipes, InEndpointKeepsItsLowFourBits) {
  EXPECT_EQ(Transport(2, 0x81).OutPipe(), 2);
  EXPECT_EQ(Transport(2, 0x81).InPipe(), 1);
  EXPECT_EQ(Transport(2, 0x8F).InPipe(), 15);
}

TEST_F(TransportTest, OpensConfiguresAndTalksToTheDevice) {
  Attach();
  Transport usb;
  // Only one capture of stdout can run at a time, so each CaptureStdout here is ended by its
  // GetCapturedStdout before the next starts.
  testing::internal::CaptureStdout();
  // 0x11781 has bit 16 set; cut to 16 bits it is 0x1781, which the VendorId check below compares
  // with the real id. The assertion ends the test on failure because the rest needs an open
  // connection.
  ASSERT_TRUE(usb.Open(0x11781, kMirelProductId, 0)) << "only the low 16 bits of the ids count";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(usb.IsOpen());
  EXPECT_EQ(usb.VendorId(), kMirelVendorId);

  EXPECT_TRUE(usb.Command(1, 0, 1000));
  EXPECT_EQ(usb.Platform(), 0x0102);

  // A raw 4-byte information frame over the bulk pipes.
  const unsigned char frame[] = {4, 0, 2, 0};
  // The frame is two little-endian 16-bit fields: the length, 4, which counts the header itself,
  // then the command code, 2.
  EXPECT_EQ(usb.Write(frame, sizeof frame, 1000), sizeof frame);
  unsigned char reply[516];
  // 196 is the 4-byte header plus 192 bytes of information. The buffer is larger, so Read returns
  // what arrived and not the size asked for.
  EXPECT_EQ(usb.Read(reply, sizeof reply, 1000), 196u);
  // The code is low byte first, and the shift binds tighter than the OR. 0x4002 is command 2 with
  // the reply flag 0x4000 added.
  EXPECT_EQ(reply[2] | reply[3] << 8, 0x4002);

  const auto log = Device().Log();
  // The size check guards the indexing below. Only the first and last entries are compared, so
  // what is logged between them is left open.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].kind, LogEntry::Kind::Vendor);
  // In USB's request type byte, 0x40 means host to device, vendor type, addressed to the device as
  // a whole.
  EXPECT_EQ(log[0].requestType, 0x40);
  EXPECT_EQ(log[0].request, 1);
  EXPECT_EQ(log.back().kind, LogEntry::Kind::Frame);
  EXPECT_EQ(log.back().code, 2);
}

TEST_F(TransportTest, OpenFailsQuietlyAndLeavesTheTransportClosed) {
  struct Case {
    const char* name;
    mirel::TestbedOptions options;
  };
  mirel::TestbedOptions none;
  none.devices = 0;
  mirel::TestbedOptions noConfiguration;
  noConfiguration.noConfiguration = true;
  for (const Case& c : {Case{"no device", none}, Case{"no configuration", noConfiguration}}) {
    SCOPED_TRACE(c.name);
    Attach(StandardDevice(), c.options);
    // With the log cleared here, the check for an empty log at the end of the loop speaks of Open
    // alone.
    Device().ClearLog();
    Transport usb;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only the interface step prints";
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_EQ(usb.ProductId(), kMirelProductId) << "the ids of the last Open are kept";
    EXPECT_TRUE(Device().Log().empty());
  }
}

TEST_F(TransportTest, AnInterfaceThatWillNotOpenIsReportedAndClosesTheDevice) {
  mirel::TestbedOptions busy;
  busy.interfaceBusy = true;
  Attach(StandardDevice(), busy);
  Transport usb;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, 0));
  // libusb's LIBUSB_ERROR_BUSY (-6) as eight hexadecimal digits.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open interface (fffffffa)\n");
  EXPECT_FALSE(usb.IsOpen());
  EXPECT_FALSE(usb.Command(1, 0, 1000));
  // Neither the failed Open nor the Command after it got as far as the device; Command is refused
  // on the host side.
  EXPECT_TRUE(Device().Log().empty());

  // A link given a place for its diagnostics sends them there instead, one
  // line each; another link keeps printing its own.
  Transport watched;
  std::vector<std::string> lines;
  watched.SetDiagnostics([&lines](const std::string& line) { lines.push_back(line); });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(watched.Open(kMirelVendorId, kMirelProductId, 0));
  EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, 0));
  // Two Opens failed but the text appears once: it is the one from usb. The watched link's message
  // went to the vector, without the newline that the printed form ends in.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open interface (fffffffa)\n");
  EXPECT_EQ(lines, std::vector<std::string>{"unable to open interface (fffffffa)"});
}

TEST_F(TransportTest, SkipsAMatchingDeviceThatCannotBeOpened) {
  mirel::TestbedOptions two;
  two.devices = 2;
  Attach(StandardDevice(), two);
  Transport usb;
  // Open must go on to the second match after the first one fails, and the error met on the way
  // must not become its result.
  ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, 0));
  EXPECT_EQ(usb.Platform(), 0x0102) << "the second device answers";
}

TEST_F(TransportTest, OpenSaysWhyItFailedAndOpensOnlyTheDeviceAsked) {
  using Failure = kpUsbDevice::Failure;
  // List indexes start at 0, so negative values cannot be mistaken for a listed device.
  constexpr int kFirst = -1;    // kFirstThatOpens
  constexpr int kNowhere = -2;  // a place where no device is
  struct Case {
    const char* name;
    int devices;
    bool noConfiguration, busy;
    int at;  // the listed device whose place Open is given, or the above
    Failure expected;
  };
  // With two devices, the one listed first (index 0) cannot be opened.
  const Case cases[] = {
      {"no device", 0, false, false, kFirst, Failure::NoDevice},
      {"no configuration", 1, true, false, kFirst, Failure::NoConfiguration},
      {"busy", 1, false, true, kFirst, Failure::Busy},
      {"first that opens", 2, false, false, kFirst, Failure::None},
      {"the place of index 0 only", 2, false, false, 0, Failure::NoDevice},
      {"the place of index 1", 2, false, false, 1, Failure::None},
      {"a place with no device", 2, false, false, kNowhere, Failure::NoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirel::TestbedOptions options;
    options.devices = c.devices;
    options.noConfiguration = c.noConfiguration;
    options.interfaceBusy = c.busy;
    Attach(StandardDevice(), options);
    // List counts matching devices whether or not they can be used: the "no configuration" and
    // "busy" cases still expect one entry.
    const auto list = kpUsbDevice::List(kMirelVendorId, kMirelProductId);
    ASSERT_EQ(list.size(), size_t(c.devices));
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].index, int(i));
      EXPECT_EQ(list[i].bus, 1);
      // With two devices, index 0 is at port 1-2 and index 1 at port 1-1. The subtraction cannot
      // wrap, since i stays below the number of devices.
      EXPECT_EQ(list[i].port, "1-" + std::to_string(c.devices - i)) << "device K of N is at port N - K";
    }
    Transport usb;
    // The busy case prints a line. The capture keeps it out of the test's output, and its text is
    // dropped below because this test looks only at the failure code.
    testing::internal::CaptureStdout();
    bool opened = false;
    if (c.at == kFirst) {
      opened = usb.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens);
    } else {
      // The place starts as one where nothing is plugged in, address 99 at port 1-9, and is used
      // like that for kNowhere. For 0 or 1 the listed place replaces it.
      kpUsbDevice::Location place{c.at, 1, 99, "1-9"};
      if (c.at >= 0) place = list.at(c.at);
      opened = usb.Open(kMirelVendorId, kMirelProductId, place);
      if (opened) {
        EXPECT_EQ(usb.Where().port, place.port);
      }
    }
    EXPECT_EQ(opened, c.expected == Failure::None);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(usb.LastFailure(), c.expected);
    usb.Close();
    EXPECT_EQ(usb.LastFailure(), c.expected) << "Close keeps the reason";
  }
  Transport usb;
  // The last case put two matching devices on the bus, so it is the count of 1 that makes this
  // fail and not an empty bus.
  EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, 1)) << "the dialog's 0 is the only count Open takes";
  EXPECT_EQ(usb.LastFailure(), Failure::NoDevice);
}

// Devices behind hubs, as a production fixture has them: each listed with
// its whole port chain, and each place opens that device, whoever else
// comes or goes.
TEST(TransportPlaces, EachPlaceOpensItsOwnDeviceWhateverElseLeaves) {
  const std::vector<std::string> ports = {"1-4.1", "1-4.2", "1-2", "1-4.3.7"};
  // Each BusDevice holds a plain pointer to its model. Holding the models by unique_ptr keeps
  // their addresses fixed while the vector grows, and declaring them before the bed makes them
  // outlive it.
  std::vector<std::unique_ptr<mirel::MirelDevice>> models;
  std::vector<mirel::BusDevice> bus;
  for (size_t k = 0; k < ports.size(); ++k) {
    models.push_back(std::make_unique<mirel::MirelDevice>(StandardDevice()));
    mirel::BusDevice device;
    device.model = models.back().get();
    device.port = ports[k];
    bus.push_back(device);
  }
  mirel::UsbTestbed bed(bus);
  const auto list = kpUsbDevice::List(kMirelVendorId, kMirelProductId);
  ASSERT_EQ(list.size(), ports.size()) << "hubs are not listed";
  // libusb's order: the reverse text order of the ports.
  const std::vector<std::string> listed = {"1-4.3.7", "1-4.2", "1-4.1", "1-2"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, int(i));
    // Compared as text, "1-4.3.7" is greater than "1-4.2", then come "1-4.1" and "1-2". This order
    // differs from that of ports, so an index into one must not be used for the other.
    EXPECT_EQ(list[i].port, listed[i]);
  }
  // Each port's model is the one that hears its place's command.
  const auto modelAt = [&](const std::string& port) -> mirel::MirelDevice& {
    // The models were added in the order of ports, so a port's position there is also its model's.
    // The port must be one of them, or the index runs past the end.
    return *models[std::find(ports.begin(), ports.end(), port) - ports.begin()];
  };
  // Unplug takes the position in the bus as it was built. The list was taken before this, so it
  // still holds the place of the device that has now left.
  bed.Unplug(std::find(ports.begin(), ports.end(), "1-4.2") - ports.begin());
  for (const kpUsbDevice::Location& place : list) {
    SCOPED_TRACE(place.port);
    Transport usb;
    const bool gone = place.port == "1-4.2";
    EXPECT_EQ(usb.Open(kMirelVendorId, kMirelProductId, place), !gone);
    EXPECT_EQ(usb.LastFailure(), gone ? kpUsbDevice::Failure::NoDevice : kpUsbDevice::Failure::None);
    if (gone) continue;
    EXPECT_EQ(usb.Where().index, place.index) << "the place keeps the index it was found at";
    EXPECT_EQ(usb.Where().address, place.address);
    EXPECT_TRUE(usb.Command(1, 0, 1000));
    // Exactly one entry shows that the command reached the model at this port and that opening the
    // place logged nothing.
    EXPECT_EQ(modelAt(place.port).Log().size(), 1u);
  }
  // After the loop the unplugged model has no entry and the others have one each. A second entry
  // would mean that some place had opened a neighbour's device.
  for (size_t k = 0; k < ports.size(); ++k) EXPECT_LE(models[k]->Log().size(), 1u) << ports[k];
  // The same bus and address at another port is another device.
  kpUsbDevice::Location moved = list.front();
  // The first listed device, at 1-4.3.7, is still plugged in, and only the port text is changed.
  // Open must therefore compare the port and not settle for a matching bus and address.
  moved.port = "1-4.3.6";
  Transport usb;
  EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, moved));
  EXPECT_EQ(usb.LastFailure(), kpUsbDevice::Failure::NoDevice);
}

TEST_F(TransportTest, DoesNothingWhileClosed) {
  Attach();
  Transport usb;
  unsigned char buffer[8] = {4, 0, 2, 0};
  EXPECT_FALSE(usb.Command(1, 0, 1000));
  EXPECT_EQ(usb.Platform(), 0);
  // Write and Read report a closed transport as zero bytes moved, not as a negative error code.
  EXPECT_EQ(usb.Write(buffer, 4, 1000), 0u);
  EXPECT_EQ(usb.Read(buffer, sizeof buffer, 1000), 0u);
  usb.Close();
  usb.Close();

  ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, 0));
  usb.Close();
  usb.Close();  // a second Close does nothing
  EXPECT_FALSE(usb.IsOpen());
  EXPECT_FALSE(usb.Command(1, 0, 1000));
  // The Open and Close in the middle leave no entry either, so connecting alone sends neither a
  // vendor request nor a frame.
  EXPECT_TRUE(Device().Log().empty()) << "nothing reached the device";
}

// What the device sees of each connection: one claim and one open node
// while it lasts, none after.
TEST_F(TransportTest, OpenOnAnOpenTransportStartsAfresh) {
  Attach();
  // The counts are read from the bed at each call, so the same lambda can be used before and after
  // every step.
  const auto holds = [this](size_t claims, size_t handles) {
    return Bed().Claims() == claims && Bed().OpenHandles() == handles;
  };
  {
    Transport usb;
    ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, 0));
    EXPECT_TRUE(holds(1, 1));
    ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, 0)) << "the first connection is closed first";
    EXPECT_TRUE(holds(1, 1)) << "the first connection was not given back";
    EXPECT_TRUE(usb.Command(1, 0, 1000));
    // No such device exists, yet the connection that was open is gone afterwards: Open closes the
    // old one before it looks for the new one.
    EXPECT_FALSE(usb.Open(0x1234, 0x5678, 0));
    EXPECT_FALSE(usb.IsOpen()) << "a failed Open leaves nothing open";
    EXPECT_TRUE(holds(0, 0));
    // Opened again so that the end of the scope destroys a transport that is still open; the check
    // after it then tests the destructor and not Close.
    ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, 0));
  }
  EXPECT_TRUE(holds(0, 0)) << "a destroyed open transport kept the device";
  EXPECT_EQ(Device().Log().size(), 1u) << "only the one command reached the device";
}

// A device whose configuration cannot be set is not used: Open takes the
// next matching one, or fails when there is none.
TEST(TransportConfiguration, ADeviceThatCannotBeConfiguredIsSkipped) {
  mirel::MirelDevice broken(StandardDevice());
  mirel::MirelDevice good(StandardDevice());
  std::vector<mirel::BusDevice> bus(2);
  bus[0].model = &broken;
  bus[0].failSetConfiguration = true;
  bus[1].model = &good;
  {
    // The inner scope takes down this bed before the second one is set up below with the same
    // model.
    mirel::UsbTestbed bed(bus);
    Transport usb;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(usb.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(usb.Where().index, 1);
    EXPECT_TRUE(usb.Command(1, 0, 1000));
    // The device that was passed over must not stay claimed while the other one is in use.
    EXPECT_EQ(bed.Claims(0), 0u);
    EXPECT_EQ(bed.Claims(1), 1u);
    EXPECT_TRUE(broken.Log().empty());
    EXPECT_EQ(good.Log().size(), 1u);
  }
  // Only the device that cannot be configured is left, so there is no other match for Open to fall
  // back on.
  bus.pop_back();
  mirel::UsbTestbed bed(bus);
  Transport usb;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(usb.Open(kMirelVendorId, kMirelProductId, kpUsbDevice::kFirstThatOpens));
  // Unlike a busy interface, a configuration that cannot be set prints nothing; LastFailure is the
  // way to learn of it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(usb.LastFailure(), kpUsbDevice::Failure::NoConfiguration);
  EXPECT_FALSE(usb.IsOpen());
  EXPECT_FALSE(usb.Command(1, 0, 1000));
  EXPECT_EQ(bed.Claims(), 0u);
  EXPECT_TRUE(broken.Log().empty());
}

}  // namespace
