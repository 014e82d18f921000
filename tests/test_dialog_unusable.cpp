// A device that is attached but cannot be used: the user is told why,
// from Info and from Update alike, and nothing reaches the device.
#include "dialog_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using UnusableTest = DialogTest;

const char kDenied[] =
    "Access to the device was denied\n"
    "Install the udev rule for 1781:0b40 and plug the device in again.";
const char kBusy[] = "The device is in use by another program";
const char kNotFound[] = "Unable to find device";
// The emulated device's node, below the testbed's root.
const char kModelNode[] = "/dev/bus/usb/001/002";

std::string ModelNode() {
  const char* root = std::getenv("UMOCKDEV_DIR");
  return std::string(root ? root : "") + kModelNode;
}

struct Case {
  const char* name;
  bool busy, denied, refuseOpen;
  const char* text;
};

TEST_F(UnusableTest, InfoAndUpdateSayWhyTheDeviceCannotBeUsed) {
  const Case cases[] = {
      {"access denied", false, true, false, kDenied},
      {"interface busy", true, false, false, kBusy},
      {"device does not answer", false, false, true, kNotFound},
  };
  const std::string image = WriteFile("ok.dfu", MakeImage(600));
  for (const Case& c : cases) {
    for (int button : {ID_INFO, ID_UPDATE}) {
      SCOPED_TRACE(std::string(c.name) + (button == ID_INFO ? ", Info" : ", Update"));
      mirel::DeviceConfig config = StandardDevice();
      config.refuseVendorRequest = c.refuseOpen;
      mirel::TestbedOptions options;
      options.interfaceBusy = c.busy;
      Attach(config, options);
      Device().ClearLog();
      if (c.denied) {
        ASSERT_EQ(chmod(ModelNode().c_str(), 0), 0);
        WithoutFileAccessOverride unprivileged;
        if (!unprivileged.Ok()) GTEST_SKIP() << "cannot drop the file-access capabilities here";
        wxTEST_DIALOG(Click(button), ExpectBox::Error(c.text));
      } else {
        wxTEST_DIALOG(Click(button), ExpectBox::Error(c.text));
      }
      EXPECT_FALSE(DeviceNodeOpen());
      EXPECT_TRUE(Frames().empty()) << "no frame reached the device";
      EXPECT_EQ(Label(ID_UPDATE), "Update");
    }
  }
  // Usable again, the same dialog runs a whole update.
  Attach();
  StartRun(image);
  Idle(3);
  wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done"));
  EXPECT_EQ(Device().ReadMemory(kImageBase, 600), MakeImage(600));
}

}  // namespace
