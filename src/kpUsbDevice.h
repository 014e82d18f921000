// The USB transport of the device link, on libusb-1.0: finds a device by
// vendor and product id, configures it, claims its first interface, and
// moves bytes over the default control pipe and two bulk pipes. Failures
// are return values; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

class kpUsbDevice {
 public:
  // Pipe references count the first interface's endpoints in descriptor
  // order from 1. The IN value is taken as an endpoint address: its low
  // four bits are the pipe reference (0x81 gives 1).
  kpUsbDevice(int outPipe, int inEndpoint);
  ~kpUsbDevice();
  kpUsbDevice(const kpUsbDevice&) = delete;
  kpUsbDevice& operator=(const kpUsbDevice&) = delete;

  // Why the last Open failed; None after a successful one.
  enum class Failure {
    None,
    NoDevice,         // no matching device (or none at the place asked for: gone)
    AccessDenied,     // the user may not open the device node
    Busy,             // another program has claimed the interface
    NoConfiguration,  // the device could not be configured
    NoReply,          // the device did not answer the opening exchange
    NoDriver,         // no driver that libusb can use is bound (Windows: WinUSB)
  };

  // Open's third argument as the dialog gives it: the first matching
  // device that opens. No other value finds a device.
  static constexpr int kFirstThatOpens = 0;

  // Where a matching device sits: its place in the list it was found in
  // (from 0), its bus and address, and its port as Linux writes it ("1-4.2":
  // the bus, then the chain of hub ports). The port stays when a device is
  // plugged in again; the address does not.
  struct Location {
    int index = -1;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string port;
  };
  // Every matching device in libusb's list order, one that cannot be
  // opened included.
  static std::vector<Location> List(uint16_t vendorId, uint16_t productId);

  // Closes any open connection, then opens the first matching device that
  // can be opened and configured, and claims its first interface.
  bool Open(uint32_t vendorId, uint32_t productId, int which);
  // The same for exactly the device at `place` (its bus and address, and
  // its port when given), never another: a device no longer there fails
  // with Failure::NoDevice. Where() then keeps the place's index.
  bool Open(uint32_t vendorId, uint32_t productId, const Location& place);
  // Gives back interface and device; harmless on a closed object.
  void Close();
  bool IsOpen() const { return m_deviceInterface != nullptr; }
  Failure LastFailure() const { return m_failure; }
  // The bus position of the device last chosen by Open.
  Location Where() const { return m_where; }

  // Where the interface-step diagnostics go, one line each without its
  // line break. Unset (the default), they are printed on standard output.
  using Diagnostics = std::function<void(const std::string& line)>;
  void SetDiagnostics(Diagnostics sink) { m_diagnostics = std::move(sink); }

  // Host-to-device vendor request without data.
  bool Command(uint8_t request, int16_t value, int timeoutMs);
  // Device-to-host vendor request REQ_PLATFORM reading two bytes; 0 on
  // any failure.
  uint16_t Platform();

  // Bulk transfers. Write returns `length` when every byte went out, else
  // 0; Read returns the bytes received (at most `capacity`), 0 on failure
  // or time-out. Both fail on a closed transport.
  uint32_t Write(const unsigned char* data, uint32_t length, uint32_t timeoutMs);
  uint32_t Read(unsigned char* buffer, uint32_t capacity, uint32_t timeoutMs);

 protected:
  int FindDevice(int which, libusb_device** list);
  int FindDeviceAt(const Location& place, libusb_device** list);
  int ConfigureDevice(libusb_device_handle* device);
  int FindInterfaces(libusb_device_handle* device, int* interfaceNumber);
  // One interface-step diagnostic; `status` is libusb's error code.
  void Report(const char* format, int status) const;

  // What a link holds before its first Open: nothing open, values zero.
  libusb_device_handle* m_deviceInterface = nullptr;  // null when closed
  int m_interface = -1;                               // claimed interface, -1 when closed
  uint16_t m_vendorId = 0;
  uint16_t m_productId = 0;
  int m_outPipe;
  int m_inPipe;
  Failure m_failure = Failure::None;

  static constexpr int kPipeMask = 0x0F;  // endpoint number bits of a pipe

 private:
  libusb_context* m_context = nullptr;  // one per connection, no shared state
  unsigned char m_outEndpoint = 0;      // endpoint addresses behind the pipes
  unsigned char m_inEndpoint = 0;
  Location m_where;
  Diagnostics m_diagnostics;

  bool OpenListed(const Location* place);
  bool OpenEntry(libusb_device* entry, const Location& where);
};
