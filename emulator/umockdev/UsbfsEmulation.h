// The usbfs ioctls of one emulated device node, answered from a MirelDevice.
// Runs on umockdev's worker thread; Disconnect() may come from any thread.
#pragma once

#include "device/MirelDevice.h"

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace mirel {

class UsbfsEmulation {
 public:
  // onUnplugDue is called (without locks held, on the worker thread) when
  // the model asks to be unplugged and its last reply has been delivered.
  // setConfigurationFails: SETCONFIGURATION to the device's configuration
  // fails with EIO (unconfiguring still works).
  UsbfsEmulation(MirelDevice& device, bool configured, bool interfaceBusy, bool setConfigurationFails,
                 std::function<void()> onUnplugDue);
  ~UsbfsEmulation();
  UsbfsEmulation(const UsbfsEmulation&) = delete;
  UsbfsEmulation& operator=(const UsbfsEmulation&) = delete;

  // umockdev signal handlers; user data is the UsbfsEmulation.
  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  static void OnClientConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  static void OnClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);

  // Pending URBs fail with ENODEV; later requests are refused with ENODEV.
  void Disconnect();
  // Drops onUnplugDue, waiting for a call in progress to return. The
  // emulation can outlive its testbed: umockdev keeps the handler (and so
  // this) while a client still has the node open.
  void DetachOwner();
  bool Connected() const;
  size_t Clients() const;  // nodes open right now
  // Waits at most `limit` for every client to close the node; true if
  // none has it open.
  bool WaitUntilClosed(std::chrono::milliseconds limit) const;
  // Interfaces claimed right now, over all clients. A client's claims end
  // with a release, when it closes the node or when the device goes.
  size_t Claims() const;

 private:
  // A submitted URB and its buffer, resolved in the client's memory. Owns
  // a reference to each until the URB has been reaped.
  struct Urb {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
  };
  struct Result {
    long value;
    int error;
  };
  // Objects to unref once the current ioctl has been completed (and the
  // memory they describe written back to the client).
  std::vector<gpointer> m_releaseAfterComplete;

  Result Handle(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg, bool& unplugDue);
  Result Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool& unplugDue);
  Result SubmitControl(Urb urb);
  Result SubmitBulk(Urb urb, bool& unplugDue);
  Result Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  Result Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  Result SyncControl(UMockdevIoctlData* arg);
  // A control request's data stage: fills data (IN) or reads it (OUT) and
  // returns the number of bytes moved, or -1 for a stall.
  long Control(const uint8_t* setup, uint8_t* data);
  // Hands ready replies to waiting bulk IN reads, in order.
  void DeliverReplies();
  void CheckUnplugDue(bool& unplugDue);
  void Complete(Urb urb, int status, size_t actualLength);
  static void Release(Urb& urb);
  // umockdev 0.17 never emits client-vanished: a client object is simply
  // finalised once its node is closed, so that is what is watched.
  struct ClientWatch;
  static void OnClientFinalized(gpointer watch, GObject* client);

  MirelDevice& m_device;
  const bool m_configured;
  const bool m_interfaceBusy;
  const bool m_setConfigurationFails;
  std::mutex m_ownerMutex;  // guards m_onUnplugDue and its calls
  std::function<void()> m_onUnplugDue;
  mutable std::mutex m_mutex;
  bool m_connected = true;
  bool m_unplugReported = false;
  std::map<UMockdevIoctlClient*, std::deque<Urb>> m_completed;      // per client
  std::map<UMockdevIoctlClient*, std::set<unsigned int>> m_claims;  // per client
  std::deque<Urb> m_pendingIn;                                      // bulk IN reads waiting for a reply
  mutable std::condition_variable m_clientGone;
};

}  // namespace mirel
